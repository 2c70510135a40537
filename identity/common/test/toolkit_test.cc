/*
 * OpenSSL wrappers and path helpers of the identity toolkit
 */

#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <identity/asn1int.h>
#include <identity/cert.h>
#include <identity/intermediate_ca.h>
#include <identity/path.h>
#include <identity/staged_file.h>

#include <swtpm.h>
#include <test_env.h>
#include <x509_util.h>

using namespace Identity;
using namespace Identity_test;

namespace {

	// Leaves /key.pem behind with the key written last, which a test may read again.
	std::string pem_of(Keypair_base &keypair, Test_root &root)
	{
		{
			// The scope ends the writer before the file is read.
			Bio bio("/key.pem", Bio::WRITE);
			keypair.write(bio);
		}
		return read_file(root.host("/key.pem"));
	}

	/* the public half of a key pair: requests and certificates cannot be signed with it */
	struct Public_key_only : Keypair_base
	{
		// Passes the key through PEM in memory as a public key, which drops the private part. The
		// base class frees the result. Nothing is thrown on failure, so a test has to check pkey()
		// for null.
		explicit Public_key_only(Keypair_base &keypair)
		{
			BIO *bio = BIO_new(BIO_s_mem());
			PEM_write_bio_PUBKEY(bio, keypair.pkey());
			_pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
			BIO_free(bio);
		}
	};

	/* seconds since the epoch of a certificate time */
	time_t epoch_of(ASN1_TIME const *t)
	{
		struct tm tm { };
		// The fields are in UTC, so timegm() is used and not mktime(), which would apply the local
		// time zone.
		return ASN1_TIME_to_tm(t, &tm) == 1 ? timegm(&tm) : time_t(-1);
	}

	unsigned mode_of(std::string const &host_path)
	{
		struct stat st { };
		// A failed stat gives all bits set, which no masked mode can equal, so a missing file
		// fails the comparison.
		return ::stat(host_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : ~0u;
	}
}


TEST(Bignum, serials_are_64_bits_with_top_bit_set)
{
	for (auto source : { Bignum::Source::PSEUDO, Bignum::Source::STRONG }) {
		// A random 64-bit number has its top bit set only half of the time, so 64 draws
		// practically rule out passing by luck.
		for (unsigned i = 0; i < 64; i++) {
			Bignum const bignum(source);
			// BN_num_bits() counts up to the highest set bit, so 64 proves both the width and the
			// top bit.
			ASSERT_EQ(BN_num_bits(bignum.bn()), 64);

			Asn1int const serial(bignum);
			// With a null second argument the library allocates the result, which is freed below.
			BIGNUM *back = ASN1_INTEGER_to_BN(serial.asn1_integer(), nullptr);
			// BN_cmp() respects the sign, so a serial turned negative by its top bit would be
			// noticed.
			EXPECT_EQ(BN_cmp(back, bignum.bn()), 0);
			BN_free(back);
		}
	}
}


// GoogleTest builds a new fixture for each test, so each one works with a Test_root of its own.
struct Toolkit : testing::Test
{
	Test_root root { };
};


TEST_F(Toolkit, bio_rejects_unknown_mode_before_touching_the_file)
{
	// The exact type matters, since a failed open raises a sibling class under the same base.
	EXPECT_THROW(Bio("/file", (Bio::Mode)2), Bio_mode_exception);
	EXPECT_FALSE(std::filesystem::exists(root.host("/file")));
	// A wrong mode is not logged, unlike a failed open.
	EXPECT_TRUE(root.log_lines().empty());
}


TEST_F(Toolkit, bio_logs_and_raises_when_open_fails)
{
	struct Case { char const *path; Bio::Mode mode; } const cases[] = {
		{ "/missing",          Bio::READ  },
		{ "/no/such/dir/file", Bio::WRITE },
	};
	for (Case const &c : cases) {
		// The comparison below covers the whole log, so lines of the previous case must not
		// remain.
		root.clear_log();
		EXPECT_THROW(Bio(c.path, c.mode), Bio_file_exception) << c.path;
		EXPECT_EQ(root.log_lines(),
		          std::vector<std::string> { std::string("Error: BIO_new_file failed for ") + c.path });
	}
}


TEST_F(Toolkit, append_file_copies_whole_content)
{
	std::string big(10000, 'x');
	// As 7 is odd, the bytes run through all 256 values, including zero and line feed. A copy that
	// stops at a zero or treats the content as text would show.
	for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7);
	write_file(root.host("/big"), big);
	write_file(root.host("/empty"), "");

	{
		Bio bio("/out", Bio::WRITE);
		bio.write("head", 4);
		// An empty source adds nothing and is no error.
		bio.append_file("/empty");
		bio.append_file("/big");
		// The failed call must leave the content written so far as it is, which the comparison
		// after the scope confirms.
		EXPECT_THROW(bio.append_file("/missing"), Bio_file_exception);
	}
	EXPECT_EQ(read_file(root.host("/out")), "head" + big);
}


TEST_F(Toolkit, owner_only_files)
{
	// The creation mode of open() has no effect on a file that exists, so this one has to be
	// narrowed explicitly.
	write_file(root.host("/existing"), "old secret");
	::chmod(root.host("/existing").c_str(), 0644);

	{ Bio bio("/existing", Bio::WRITE, Access::OWNER_ONLY); }
	{ Bio bio("/new", Bio::WRITE, Access::OWNER_ONLY); }
	{ Bio bio("/shared", Bio::WRITE); }

	/* through a link the file that receives the key is narrowed */
	write_file(root.host("/target"), "");
	::chmod(root.host("/target").c_str(), 0644);
	std::filesystem::create_symlink(root.host("/target"), root.host("/link"));
	{ Bio bio("/link", Bio::WRITE, Access::OWNER_ONLY); }
	// stat() follows links, but the target is checked by its own path to leave no doubt about
	// which file was changed.
	EXPECT_EQ(mode_of(root.host("/target")), 0600u);

	EXPECT_EQ(mode_of(root.host("/existing")), 0600u);
	EXPECT_EQ(read_file(root.host("/existing")), "") << "opened for write truncates";
	EXPECT_EQ(mode_of(root.host("/new")), 0600u);
	// Only the owner bits are compared because those of group and others depend on the umask.
	EXPECT_EQ(mode_of(root.host("/shared")) & 0700, 0600u);
}


TEST_F(Toolkit, keypairs_of_both_variants)
{
	Soft::Keypair soft;
	auto const soft_key = private_key(pem_of(soft, root));
	ASSERT_TRUE(soft_key);
	char group[64] { }, encoding[64] { };
	EVP_PKEY_get_group_name(soft_key.get(), group, sizeof(group), nullptr);
	EVP_PKEY_get_utf8_string_param(soft_key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
	                               encoding, sizeof(encoding), nullptr);
	EXPECT_STREQ(group, "secp521r1");
	// The curve is stored by name and not as explicit parameters, as the constructor of the
	// software key requests.
	EXPECT_STREQ(encoding, OSSL_PKEY_EC_ENCODING_GROUP);
	EXPECT_EQ(EVP_PKEY_eq(soft_key.get(), soft.pkey()), 1);

	Lib_context   global(true);
	Tpm::Keypair  tpm(global);
	auto const tpm_key = private_key(pem_of(tpm, root));
	ASSERT_TRUE(tpm_key);
	// The buffer still holds "secp521r1", so a failed call would not pass the next comparison.
	EVP_PKEY_get_group_name(tpm_key.get(), group, sizeof(group), nullptr);
	EXPECT_STREQ(group, "prime256v1");

	/* read back through a context */
	Lib_context   own(false);
	// pem_of() ran last for the prime256v1 key, so that is the key in the file. The context is
	// declared before the key read through it and is thus destroyed after it.
	Bio           bio("/key.pem", Bio::READ);
	Tpm::Keypair  read(own, bio);
	EXPECT_EQ(EVP_PKEY_eq(read.pkey(), tpm.pkey()), 1);

	write_file(root.host("/garbage.pem"), "not a key");
	Bio garbage("/garbage.pem", Bio::READ);
	// PEM_read_bio_PrivateKey() leaves the key pointer null here, which the constructor turns into
	// the exception.
	EXPECT_THROW(Tpm::Keypair k(own, garbage), Keypair_exception);
}


TEST_F(Toolkit, request_and_self_issued_certificate)
{
	struct Case { char const *common_name; char const *name; };
	// An empty common name must give an empty subject, not an entry "CN=" without a value.
	for (Case c : { Case { "device-1", "CN=device-1" }, Case { "", "" } }) {
		Soft::Keypair keypair;
		Csr csr(keypair, c.common_name);
		EXPECT_EQ(X509_REQ_verify(csr.req(), keypair.pkey()), 1);
		EXPECT_EQ(name_text(X509_REQ_get_subject_name(csr.req())), c.name);
		EXPECT_EQ(X509_REQ_get_attr_count(csr.req()), 0);

		Soft::Cert cert(csr);
		cert.sign(keypair);
		X509 *x = cert.x509();
		EXPECT_EQ(name_text(X509_get_subject_name(x)), c.name);
		EXPECT_EQ(name_text(X509_get_issuer_name(x)),  c.name);
		// 365 days of 86400 seconds.
		EXPECT_EQ(validity_seconds(x), 31536000);
		EXPECT_EQ(X509_get_ext_count(x), 0);
		EXPECT_EQ(serial_bits(x), 64);
		EXPECT_EQ(X509_verify(x, keypair.pkey()), 1);

		std::string const thumbprint = cert.thumbprint().string();
		// A SHA-1 digest has 20 bytes, each written as two hex digits.
		EXPECT_EQ(thumbprint.size(), 40u);
		EXPECT_EQ(thumbprint.find_first_not_of("0123456789abcdef"), std::string::npos) << thumbprint;
		EXPECT_EQ(thumbprint, sha1_of_der(x));

		/* PEM round trip keeps the thumbprint */
		{ Bio out("/cert.pem", Bio::WRITE); cert.write(out); }
		// The certificate is read from the file alone, so equal thumbprints show that the encoded
		// certificate survived.
		Bio in("/cert.pem", Bio::READ);
		Soft::Cert read(in);
		EXPECT_EQ(std::string(read.thumbprint().string()), thumbprint);
	}

	/* a refused signature (the library answers 0) is a failure, not an unsigned result */
	{
		Soft::Keypair   keypair;
		// Shares the public half with 'keypair', so the missing private half is what makes signing
		// fail.
		Public_key_only public_key(keypair);
		ASSERT_TRUE(public_key.pkey());
		EXPECT_THROW(Csr(public_key, "device-1"), Csr_exception);

		// This request is signed with the full key, so the certificate's sign() is the only step
		// left that can fail.
		Csr        csr(keypair, "device-1");
		Soft::Cert cert(csr);
		EXPECT_THROW(cert.sign(public_key), Cert_exception);
	}

	// The PEM markers are well formed but the body is no certificate, so the failure comes from
	// decoding and not from a missing header.
	write_file(root.host("/bad.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
	Bio bad("/bad.pem", Bio::READ);
	EXPECT_THROW(Soft::Cert cert(bad), Cert_exception);
}


/* a CA with a software key stands in for the TPM-held one here */
TEST_F(Toolkit, certificate_issued_by_intermediate_ca)
{
	Lib_context global(true);
	std::filesystem::create_directories(root.host("/ca"));
	{
		Tpm::Keypair ca_key(global);
		Csr          ca_csr(ca_key, "test-ca");
		Soft::Cert   ca_cert(ca_csr);
		ca_cert.sign(ca_key);
		// The writers close at the end of this scope, before the loop opens the files for reading.
		Bio key_out("/ca/ca.key", Bio::WRITE);
		ca_key.write(key_out);
		Bio cert_out("/ca/ca.pem", Bio::WRITE);
		ca_cert.write(cert_out);
	}

	struct Case { bool ca; unsigned days; };
	// Zero days is a valid lifetime: the fixed hour after issuance still remains.
	for (Case c : { Case { false, 1 }, Case { true, 0 }, Case { false, 30 } }) {
		Tpm::Keypair device(global);
		Csr          csr(device, "device-2");
		{
			// The inner scope destroys the certificate and the CA before the context they use, and
			// the context before the check that follows the scope.
			Lib_context          own(false);
			Tpm::Intermediate_ca ca(own, "/ca/ca.pem", "/ca/ca.key");
			// The two clock readings enclose the unknown moment of issuance, so the checks allow
			// for however long signing takes.
			time_t const         before = time(nullptr);
			Tpm::Cert            cert(ca, csr, c.ca, c.days);
			time_t const         after  = time(nullptr);
			X509 *x = cert.x509();

			/* both bounds relative to the moment of issuance */
			time_t const not_before = epoch_of(X509_get0_notBefore(x));
			time_t const not_after  = epoch_of(X509_get0_notAfter(x));
			// The start lies 300 seconds before issuance and the end 3600 seconds after the
			// requested days. For 1 day the end is thus 86400 + 3600 = 90000 seconds after
			// issuance.
			EXPECT_GE(not_before, before - 300);
			EXPECT_LE(not_before, after  - 300);
			EXPECT_GE(not_after,  before + time_t(c.days) * 86400 + 3600);
			EXPECT_LE(not_after,  after  + time_t(c.days) * 86400 + 3600);

			EXPECT_EQ(name_text(X509_get_issuer_name(x)),  "CN=test-ca");
			EXPECT_EQ(name_text(X509_get_subject_name(x)), "CN=device-2");
			// The moment of issuance cancels out here, so the length is exact: 3900 seconds for 0
			// days, 90300 for 1 day and 2595900 for 30 days.
			EXPECT_EQ(validity_seconds(x), long(c.days) * 86400 + 3600 + 300);
			EXPECT_EQ(serial_bits(x), 64);
			// X509_get0_pubkey() lends the certificate's own key, so nothing is freed here.
			EXPECT_EQ(X509_verify(x, X509_get0_pubkey(ca.cert().x509())), 1);
			EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), device.pkey()), 1);

			// A device certificate carries the extension too, stating explicitly that it is no CA.
			EXPECT_EQ(sole_basic_constraints(x), c.ca ? "critical, CA:TRUE" : "critical, CA:FALSE");

			/* reading the CA key made the own context the default */
			OSSL_LIB_CTX *current = OSSL_LIB_CTX_set0_default(own.ctx());
			// The setter returns the previous default, which is how the current one is read.
			// Setting the expected context leaves things unchanged when the check holds.
			EXPECT_EQ(current, own.ctx());
		}
		/* and releasing it makes the global one the default again */
		OSSL_LIB_CTX *current = OSSL_LIB_CTX_set0_default(OSSL_LIB_CTX_get0_global_default());
		EXPECT_EQ(current, OSSL_LIB_CTX_get0_global_default());
	}

	/* the CA key is read after the certificate */
	Lib_context own(false);
	// Members are built in declaration order: certificate file, certificate, key file, key. All
	// three calls fail before the key is read, so 'own' does not become the thread's default.
	EXPECT_THROW(Tpm::Intermediate_ca(own, "/ca/ca.pem", "/ca/missing.key"), Bio_file_exception);
	EXPECT_THROW(Tpm::Intermediate_ca(own, "/ca/missing.pem", "/ca/ca.key"), Bio_file_exception);
	// The file opens, but a key is no certificate, hence the other exception type.
	EXPECT_THROW(Tpm::Intermediate_ca(own, "/ca/ca.key", "/ca/ca.key"), Cert_exception);
}


TEST_F(Toolkit, config_paths)
{
	struct Case { char const *xml; char const *path; };
	for (Case c : { Case { "<config/>",                  "/" },
	                Case { "<config key=\"\"/>",         "/" },
	                Case { "<config key=\"a/b\"/>",      "/a/b" },
	                Case { "<config key=\"/etc/key\"/>", "/etc/key" } }) {
		// The length leaves out the terminating zero.
		Genode::Xml_node const node(c.xml, strlen(c.xml));
		// A relative value is taken from the root, so "a/b" becomes "/a/b".
		EXPECT_STREQ(config_path(node, "key").string(), c.path) << c.xml;
	}
}


TEST_F(Toolkit, missing_parent_directories_are_created_outermost_first)
{
	// The parent "/a/b/c" is missing, so the recursion climbs through "/a/b" and "/a" to the
	// existing "/", then creates the three on the way back.
	EXPECT_FALSE(file_exists(Path("/a/b/c/file")));
	EXPECT_TRUE(std::filesystem::is_directory(root.host("/a/b/c")));
	for (char const *dir : { "/a", "/a/b", "/a/b/c" })
		EXPECT_EQ(mode_of(root.host(dir)), 0700u) << dir;
	// Only the directories are prepared; the file is left to its writer.
	EXPECT_FALSE(std::filesystem::exists(root.host("/a/b/c/file")));

	write_file(root.host("/a/b/c/file"), "x");
	EXPECT_TRUE(file_exists(Path("/a/b/c/file")));

	// Works without asking for the file first, and again stops short of the last path element.
	create_parent_directories(Path("/x/y/z"));
	EXPECT_TRUE(std::filesystem::is_directory(root.host("/x/y")));
	EXPECT_FALSE(std::filesystem::exists(root.host("/x/y/z")));

	/* the parent of a top-level file is the root, which always exists */
	EXPECT_FALSE(file_exists(Path("/top")));
}


namespace {

	void replace_with(char const *path, Access access, std::string const &content)
	{
		// The content stays in memory until replace_files() puts it on disk, so without that call
		// the target would remain untouched.
		Staged_file file(Path(path), access);
		file.bio().write(content.data(), content.size());
		replace_files({ &file });
	}
}


/* what an operator set up around the files stays as it was */
TEST_F(Toolkit, staged_file_keeps_links_modes_and_owners)
{
	/* a key linked to another volume stays a link, the target is replaced */
	std::filesystem::create_directories(root.host("/data"));
	write_file(root.host("/data/key.pem"), "old key");
	::chmod(root.host("/data/key.pem").c_str(), 0644);
	// The new file has to be staged in /data and renamed there. A rename over /key.pem itself
	// would replace the link by a regular file.
	std::filesystem::create_symlink(root.host("/data/key.pem"), root.host("/key.pem"));
	replace_with("/key.pem", Access::OWNER_ONLY, "new key");
	EXPECT_TRUE(std::filesystem::is_symlink(root.host("/key.pem")));
	EXPECT_EQ(read_file(root.host("/data/key.pem")), "new key");
	// The old mode 0644 is not carried over for an owner-only file.
	EXPECT_EQ(mode_of(root.host("/data/key.pem")), 0600u);

	/* a relative link that ends nowhere gets its file */
	std::filesystem::create_symlink("data/identity", root.host("/identity"));
	// The relative target is joined to the directory of the link, not to the working directory of
	// the process.
	replace_with("/identity", Access::SHARED, "id");
	EXPECT_EQ(read_file(root.host("/data/identity")), "id");

	/* a certificate keeps its mode and its owner (the agent's user) */
	write_file(root.host("/cert.pem"), "old");
	::chmod(root.host("/cert.pem").c_str(), 0640);
	// Giving a file away needs root privileges; without them the test ends here. User and group
	// differ so that a mix-up would show.
	ASSERT_EQ(::chown(root.host("/cert.pem").c_str(), 4711, 4712), 0);
	replace_with("/cert.pem", Access::SHARED, "new");
	struct stat st { };
	ASSERT_EQ(::stat(root.host("/cert.pem").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(st.st_uid, 4711u);
	EXPECT_EQ(st.st_gid, 4712u);
	EXPECT_EQ(read_file(root.host("/cert.pem")), "new");

	/* a new file made 0600 with a stale one of a crashed run beside it */
	write_file(root.host("/fresh.pem.new"), "stale");
	// The new file is opened with O_EXCL, so the stale one has to be unlinked first or the open
	// would fail.
	replace_with("/fresh.pem", Access::OWNER_ONLY, "fresh");
	EXPECT_EQ(mode_of(root.host("/fresh.pem")), 0600u);
	EXPECT_EQ(read_file(root.host("/fresh.pem")), "fresh");

	// Covers all replacements of this test: neither a staged file nor a backup may remain beside a
	// target.
	for (auto const &entry : std::filesystem::recursive_directory_iterator(root.path())) {
		std::string const name = entry.path().filename().string();
		// The length test comes first because subtracting 4 from a shorter size would wrap around
		// and make substr() throw.
		EXPECT_FALSE(name.size() > 4 && (name.substr(name.size() - 4) == ".new"
		                              || name.substr(name.size() - 4) == ".old")) << name;
	}
}
