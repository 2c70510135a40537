/*
 * Damage of stored identity files
 */

#include <functional>
#include <filesystem>
#include <gtest/gtest.h>

#include <identity/cert.h>
#include <identity/damage.h>

#include <swtpm.h>
#include <test_env.h>
#include <x509_util.h>

using namespace Identity;
using namespace Identity_test;

namespace {

	/* key, certificate and identity as a generator writes them */
	struct Stored_identity
	{
		// File contents byte for byte, kept as strings so that a test can alter one of them before
		// store() writes the set.
		std::string key, cert, identity;

		// Each call generates a new key, so two objects with the same common name still differ in
		// key, certificate and thumbprint. It overwrites the files in /made, which must exist.
		Stored_identity(Test_root &root, char const *common_name, Identity_content kind)
		{
			Soft::Keypair keypair;
			Csr           csr(keypair, common_name);
			Soft::Cert    cert(csr);
			// Signed with its own key, so no CA is involved.
			cert.sign(keypair);

			{ Bio bio("/made/key.pem",  Bio::WRITE); keypair.write(bio); }
			{ Bio bio("/made/cert.pem", Bio::WRITE); cert.write(bio); }
			// The scopes above have ended both writers, so the files are complete when they are
			// read back.
			key        = read_file(root.host("/made/key.pem"));
			// The local certificate hides the member of the same name, hence the explicit this.
			this->cert = read_file(root.host("/made/cert.pem"));

			identity = kind == Identity_content::THUMBPRINT ? cert.thumbprint().string() : common_name;
			// The zero byte is part of the stored file: a thumbprint takes 40 + 1 = 41 bytes,
			// "device-1" takes 8 + 1 = 9.
			identity.push_back('\0');
		}
	};

	struct Identity_damage : testing::Test
	{
		Test_root root { };

		// Paths as the code under test sees them; the tests reach the same files through
		// root.host().
		Identity_files const files { Path("/etc/azure/private_key"),
		                             Path("/etc/azure/certificate"),
		                             Path("/etc/azure/identity") };

		// Opening a Bio for writing creates no directories, so /made has to be there before the
		// first Stored_identity.
		Identity_damage() { std::filesystem::create_directories(root.host("/made")); }

		// Writes all three files, so whatever an earlier call stored or a test removed is
		// replaced. A directory left at one of the paths has to be removed first.
		void store(Stored_identity const &s)
		{
			std::filesystem::create_directories(root.host("/etc/azure"));
			write_file(root.host("/etc/azure/private_key"), s.key);
			write_file(root.host("/etc/azure/certificate"), s.cert);
			write_file(root.host("/etc/azure/identity"),    s.identity);
		}
	};

	// Cuts the PEM text in the middle, which loses its END line.
	std::string half(std::string const &s) { return s.substr(0, s.size() / 2); }
}


TEST_F(Identity_damage, intact_sets_of_both_generators_pass)
{
	Stored_identity const soft(root, "device-1", Identity_content::THUMBPRINT);
	store(soft);
	EXPECT_FALSE(find_damage(files, Identity_content::THUMBPRINT).found());

	/* the certificate file of tpm_identity carries the CA certificate after the device's */
	Stored_identity tpm(root, "device-2", Identity_content::COMMON_NAME);
	// An unrelated self-signed certificate is enough here: it did not issue the one of device-2,
	// and the set must pass all the same.
	Stored_identity const ca(root, "Issuing CA", Identity_content::COMMON_NAME);
	tpm.cert += ca.cert;
	store(tpm);
	Damage const damage = find_damage(files, Identity_content::COMMON_NAME);
	EXPECT_FALSE(damage.found()) << damage.file.string() << ": " << damage.reason.string();
}


TEST_F(Identity_damage, each_damage_names_its_file_and_reason)
{
	Stored_identity const good(root, "device-1", Identity_content::THUMBPRINT);
	// Same common name but another key, so its parts are well formed and wrong only in combination
	// with those of 'good'.
	Stored_identity const other(root, "device-1", Identity_content::THUMBPRINT);

	// The 40 hex digits without the terminating zero byte.
	std::string const thumbprint = good.identity.substr(0, 40);

	// 'damage' alters a copy of the good set; 'file' and 'reason' are the exact texts that
	// find_damage() has to report for it.
	struct Case
	{
		char const *what;
		std::function<void (Stored_identity &)> damage;
		char const *file;
		char const *reason;
	};

	// One part is changed per case. A foreign but readable key is blamed on the key file, not on
	// the certificate. The garbage identity has 41 bytes like a correct one, so its length alone
	// does not give it away, while the 40 digits without the zero byte count as damage too.
	Case const cases[] {
		{ "truncated key",        [&] (auto &s) { s.key = half(s.key); },       "/etc/azure/private_key", "not a private key in PEM" },
		{ "empty key",            [&] (auto &s) { s.key = ""; },                "/etc/azure/private_key", "empty" },
		{ "garbage key",          [&] (auto &s) { s.key = "\x01\x02 not PEM"; }, "/etc/azure/private_key", "not a private key in PEM" },
		{ "key of another cert",  [&] (auto &s) { s.key = other.key; },         "/etc/azure/private_key",
		                                                                        "not the key of the certificate /etc/azure/certificate" },
		{ "truncated certificate",[&] (auto &s) { s.cert = half(s.cert); },     "/etc/azure/certificate", "not a certificate in PEM" },
		{ "empty certificate",    [&] (auto &s) { s.cert = ""; },               "/etc/azure/certificate", "empty" },
		{ "key as certificate",   [&] (auto &s) { s.cert = s.key; },            "/etc/azure/certificate", "not a certificate in PEM" },
		{ "empty identity",       [&] (auto &s) { s.identity = ""; },           "/etc/azure/identity",    "empty" },
		{ "garbage identity",     [&] (auto &s) { s.identity = std::string(41, '\xff'); },
		                                                                        "/etc/azure/identity",    "not the thumbprint of the certificate" },
		{ "truncated identity",   [&] (auto &s) { s.identity = thumbprint.substr(0, 20); },
		                                                                        "/etc/azure/identity",    "not the thumbprint of the certificate" },
		{ "identity, no zero",    [&] (auto &s) { s.identity = thumbprint; },   "/etc/azure/identity",    "not the thumbprint of the certificate" },
		{ "identity, line end",   [&] (auto &s) { s.identity = thumbprint + "\n"; },
		                                                                        "/etc/azure/identity",    "not the thumbprint of the certificate" },
		{ "identity of another",  [&] (auto &s) { s.identity = other.identity; },
		                                                                        "/etc/azure/identity",    "not the thumbprint of the certificate" },
	};

	for (Case const &c : cases) {
		// A fresh copy for each case keeps the damages from adding up.
		Stored_identity s = good;
		c.damage(s);
		store(s);

		Damage const damage = find_damage(files, Identity_content::THUMBPRINT);
		EXPECT_TRUE(damage.found()) << c.what;
		EXPECT_STREQ(damage.file.string(),   c.file)   << c.what;
		EXPECT_STREQ(damage.reason.string(), c.reason) << c.what;
	}
}


TEST_F(Identity_damage, missing_unreadable_and_foreign_files)
{
	Stored_identity const good(root, "device-1", Identity_content::COMMON_NAME);

	store(good);
	// The other two files stay intact, so the report can only be about this one.
	std::filesystem::remove(root.host("/etc/azure/identity"));
	Damage damage = find_damage(files, Identity_content::COMMON_NAME);
	EXPECT_STREQ(damage.file.string(), "/etc/azure/identity");
	EXPECT_STREQ(damage.reason.string(), "missing");

	/* a directory where the certificate should be */
	store(good);
	// The file has to go first, as a directory cannot be created in its place.
	std::filesystem::remove(root.host("/etc/azure/certificate"));
	std::filesystem::create_directory(root.host("/etc/azure/certificate"));
	damage = find_damage(files, Identity_content::COMMON_NAME);
	EXPECT_STREQ(damage.file.string(), "/etc/azure/certificate");
	// The part after the colon is the system's error text for reading a directory.
	EXPECT_STREQ(damage.reason.string(), "cannot be read: Is a directory");
	// Otherwise the next store() could not write the certificate file.
	std::filesystem::remove(root.host("/etc/azure/certificate"));

	Stored_identity big = good;
	// The line feeds alone exceed 65536 bytes, whatever the length of the PEM text before them,
	// and they leave that text itself undamaged.
	big.cert += std::string(70000, '\n');
	store(big);
	damage = find_damage(files, Identity_content::COMMON_NAME);
	EXPECT_STREQ(damage.file.string(), "/etc/azure/certificate");
	EXPECT_STREQ(damage.reason.string(), "larger than 65536 bytes");

	/* the common name of another device */
	Stored_identity renamed = good;
	// The zero is appended as a character because a string built from a literal would end before
	// it. The result has 9 bytes, as many as the right identity, and differs in the last digit
	// only.
	renamed.identity = std::string("device-2") + '\0';
	store(renamed);
	damage = find_damage(files, Identity_content::COMMON_NAME);
	EXPECT_STREQ(damage.file.string(), "/etc/azure/identity");
	EXPECT_STREQ(damage.reason.string(), "not the common name of the certificate");
}
