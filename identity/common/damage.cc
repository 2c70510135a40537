/*
 * Damage of stored identity files
 */

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <genode/host_path.h>

#include <identity/cert.h>
#include <identity/damage.h>

using namespace Identity;

namespace {

	using Reason = Genode::String<160>;

	/* far above any file the generators write (a key, a certificate chain) */
	enum { MAX_FILE_SIZE = 64 * 1024 };

	// A missing, empty or oversized file sets only 'reason'. A failed read also sets 'unreadable'
	// and 'error', which is how find_read_error tells it from real damage.
	struct Content
	{
		std::string bytes      { };
		Reason      reason     { };   /* valid when the file cannot be used */
		bool        unreadable = false;
		Reason      error      { };   /* why reading failed */
	};

	/* the file is there, but reading it failed */
	void unreadable(Content &content, int error)
	{
		content.error      = Reason(Genode::Cstring(std::strerror(error)));
		content.reason     = Reason("cannot be read: ", content.error);
		content.unreadable = true;
	}

	Content read_content(Path const &path)
	{
		Content content;

		std::FILE *file = std::fopen(Platform::host_path(path).string(), "rb");
		if (!file) {
			// ENOTDIR means that a parent in the path is no directory, so the file cannot exist
			// either. Other errors, such as a denied permission, leave open what the file holds.
			if (errno == ENOENT || errno == ENOTDIR) content.reason = "missing";
			else                                     unreadable(content, errno);
			return content;
		}

		char buffer[4096];
		for (;;) {
			std::size_t const n = std::fread(buffer, 1, sizeof(buffer), file);
			content.bytes.append(buffer, n);
			// Exactly 65536 bytes still pass: the 16th full buffer reaches the limit without
			// exceeding it, and the next read returns 0. One byte more is refused.
			if (content.bytes.size() > MAX_FILE_SIZE) {
				content.reason = Reason("larger than ", unsigned(MAX_FILE_SIZE), " bytes");
				break;
			}
			// fread returns less than asked only at the end or on an error, and ferror tells
			// which. On Linux a directory opens for reading and fails only here.
			if (n < sizeof(buffer)) {
				if (std::ferror(file))
					unreadable(content, errno);
				break;
			}
		}
		std::fclose(file);

		// An earlier reason stays, otherwise a read that failed before the first byte would be
		// reported as an empty file.
		if (!content.reason.valid() && content.bytes.empty())
			content.reason = "empty";
		return content;
	}

	struct Bio_deleter  { void operator () (BIO *b)      { BIO_free(b); } };
	struct X509_deleter { void operator () (X509 *x)     { X509_free(x); } };
	struct Pkey_deleter { void operator () (EVP_PKEY *k) { EVP_PKEY_free(k); } };

	using Bio_ptr  = std::unique_ptr<BIO, Bio_deleter>;
	using X509_ptr = std::unique_ptr<X509, X509_deleter>;
	using Pkey_ptr = std::unique_ptr<EVP_PKEY, Pkey_deleter>;

	// The BIO refers to 'bytes' without copying them, so the string must outlive it.
	Bio_ptr memory_bio(std::string const &bytes)
	{
		return Bio_ptr(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
	}

	/* NULL for truncated or garbled PEM, also with a header that looks right */
	Pkey_ptr parse_key(std::string const &bytes)
	{
		Bio_ptr bio = memory_bio(bytes);
		return Pkey_ptr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
	}

	// Only the first certificate is parsed; the rest of a chain is not looked at.
	X509_ptr parse_cert(std::string const &bytes)
	{
		Bio_ptr bio = memory_bio(bytes);
		return X509_ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
	}

	// The first common name as its raw bytes, or an empty string if the subject has none.
	std::string common_name(X509 *cert)
	{
		X509_NAME *name = X509_get_subject_name(cert);
		int const index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
		if (index < 0)
			return { };
		ASN1_STRING const *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
		return std::string((char const *)ASN1_STRING_get0_data(data), size_t(ASN1_STRING_length(data)));
	}

	// Stops at the first damage, as each step needs the results of those before: the match needs
	// both parsed files, the identity text comes from the parsed certificate.
	Damage check(Identity_files const &files, Identity_content kind)
	{
		Content const key = read_content(files.private_key);
		if (key.reason.valid())
			return { files.private_key, key.reason };

		Pkey_ptr const pkey = parse_key(key.bytes);
		if (!pkey)
			return { files.private_key, "not a private key in PEM" };

		Content const cert = read_content(files.certificate);
		if (cert.reason.valid())
			return { files.certificate, cert.reason };

		X509_ptr const x509 = parse_cert(cert.bytes);
		if (!x509)
			return { files.certificate, "not a certificate in PEM" };

		// A mismatch does not show which of the two files is stale; it is reported under the
		// private key.
		if (X509_check_private_key(x509.get(), pkey.get()) != 1)
			return { files.private_key, Reason("not the key of the certificate ", files.certificate) };

		Content const identity = read_content(files.identity);
		if (identity.reason.valid())
			return { files.identity, identity.reason };

		/* the generators write the text and its terminating zero */
		bool const thumbprint = kind == Identity_content::THUMBPRINT;
		std::string expected = thumbprint ? std::string(Identity::thumbprint(x509.get()).string())
		                                  : common_name(x509.get());
		// The comparison covers length and zero byte: a thumbprint file has 40 digits plus the
		// zero, 41 bytes, and one cut to 40 is damage. Without a common name, a single zero byte
		// is expected.
		expected.push_back('\0');

		if (identity.bytes != expected)
			return { files.identity, thumbprint ? "not the thumbprint of the certificate"
			                                    : "not the common name of the certificate" };
		return { };
	}
}


// Missing, empty or oversized files are passed over. find_damage reports an unreadable file too,
// but its result does not mark it as such, so only this function separates the two cases.
Damage Identity::find_read_error(Identity_files const &files)
{
	for (Path const *path : { &files.private_key, &files.certificate, &files.identity }) {
		Content const content = read_content(*path);
		if (content.unreadable)
			return { *path, content.error };
	}
	return { };
}


Damage Identity::find_damage(Identity_files const &files, Identity_content kind)
{
	Damage const damage = check(files, kind);

	/* what the parsers left there would confuse the next caller */
	ERR_clear_error();
	return damage;
}
