/*
 * Software identity generator
 */

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <genode/host_path.h>
#include <genode/log.h>
#include <genode/rom.h>

#include <identity/cert.h>
#include <identity/damage.h>
#include <identity/path.h>
#include <identity/staged_file.h>

#include "certificate_reporter.h"
#include "main.h"

using namespace Identity;
using namespace Identity::Soft;


void Soft_identity::Main::_generate()
{
	Genode::Attached_rom_dataspace config { _env, "config" };
	Genode::Xml_node const node = config.xml();

	Path const private_key_path = config_path(node, "private_key");
	Path const certificate_path = config_path(node, "certificate");
	Path const identity_path    = config_path(node, "identity");

	using Common_name = Genode::String<256>;
	Common_name const common_name = node.attribute_value("common_name", Common_name());

	OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	/* kept for libraries before 3.0, where it loads the BIO error texts */
	ERR_load_BIO_strings();
#pragma GCC diagnostic pop
	OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

	/* stops at the first missing file, creating only its directories */
	bool const present = file_exists(private_key_path)
	                  && file_exists(certificate_path)
	                  && file_exists(identity_path);

	Identity_files const files { private_key_path, certificate_path, identity_path };

	/* a file we cannot read may be perfectly good: never replace it */
	Damage const unreadable = find_read_error(files);
	if (unreadable.found()) {
		Genode::error("identity file '", unreadable.file, "' cannot be read (", unreadable.reason,
		              "): keeping the identity files as they are");
		throw Unreadable_file_exception();
	}

	_keep_key_private(private_key_path);

	/* a damaged set (a power cut on flash) is replaced as on a first start */
	Damage const damage = present ? find_damage(files, Identity_content::THUMBPRINT)
	                              : Damage { };

	if (present && !damage.found()) {
		Bio  bio(certificate_path.string(), Bio::READ);
		Cert cert(bio);

		Certificate_reporter reporter(_env);
		reporter.report(cert.thumbprint());
		Genode::log("Key pair already present");
		return;
	}

	/*
	 * The damage check looks at the identity file only after the key and
	 * the certificate proved fine and fit each other. The thumbprint comes
	 * from the certificate, so the enrolled identity is kept.
	 */
	if (damage.found() && damage.file == identity_path) {
		Bio  bio(certificate_path.string(), Bio::READ);
		Cert cert(bio);
		Genode::String<256> const thumbprint = cert.thumbprint();

		Genode::warning("identity file '", damage.file, "' damaged (", damage.reason,
		                "): writing it anew from the certificate, whose enrolment is kept");

		Staged_file identity(identity_path);
		identity.bio().write(thumbprint.string(), thumbprint.length());
		replace_files({ &identity });
		Genode::log("Identity written to ", identity_path);

		Certificate_reporter reporter(_env);
		reporter.report(thumbprint);
		Genode::log("Key pair already present");
		return;
	}

	if (damage.found())
		Genode::warning("identity file '", damage.file, "' damaged (", damage.reason,
		                "): making a new identity, whose new thumbprint must be enrolled again");

	Keypair keypair;
	Csr     csr(keypair, common_name.string());
	Cert    cert(csr);
	cert.sign(keypair);

	Genode::String<256> const thumbprint = cert.thumbprint();
	Genode::log("Certificate thumbprint: ", thumbprint);

	Staged_file key_file      (private_key_path, Access::OWNER_ONLY);
	Staged_file certificate   (certificate_path);
	Staged_file identity      (identity_path);

	keypair.write(key_file.bio());
	cert.write(certificate.bio());
	identity.bio().write(thumbprint.string(), thumbprint.length());

	/*
	 * The checks stopped at the first missing file, so on a fresh device the
	 * directories of the later files may not exist yet
	 */
	create_parent_directories(private_key_path);
	create_parent_directories(certificate_path);
	create_parent_directories(identity_path);

	/*
	 * All three are written before the first takes its place. The key goes
	 * first and the identity file last: a stop between the renames leaves a
	 * key that does not fit the certificate, which the next start finds as
	 * damage, never an identity file naming a certificate not in place.
	 */
	replace_files({ &key_file, &certificate, &identity });
	Genode::log("Private key written to ", private_key_path);
	Genode::log("Certificate written to ", certificate_path);
	Genode::log("Identity written to ", identity_path);

	Certificate_reporter reporter(_env);
	reporter.report(thumbprint);
}


void Soft_identity::Main::_keep_key_private(Path const &path)
{
	std::string const host = Platform::host_path(path.string()).string();

	struct stat st { };
	if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0)
		return;

	if (::chmod(host.c_str(), 0600) == 0)
		Genode::warning("private key '", path, "' was readable by others: made 0600");
	else
		Genode::warning("private key '", path, "' is readable by others and cannot be made 0600: ",
		                Genode::Cstring(std::strerror(errno)));
}


Soft_identity::Main::Main(Genode::Env &env) : _env(env)
{
	// File access goes through the libc, which Genode code may enter only inside with_libc().
	Libc::with_libc([&] { _generate(); });

	// Constructed late because it publishes the files, which are complete only after _generate().
	_file_reports.construct(_env);

	// Not reached when a step above throws, so exit value 0 stands for a complete identity.
	_env.parent().exit(0);
}
