/*
 * Software identity generator
 */

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <genode/log.h>
#include <genode/rom.h>

#include <identity/cert.h>
#include <identity/damage.h>
#include <identity/path.h>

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

	/* a damaged set (a power cut on flash) is replaced as on a first start */
	Damage const damage = present
		? find_damage({ private_key_path, certificate_path, identity_path },
		              Identity_content::THUMBPRINT)
		: Damage { };

	if (present && !damage.found()) {
		Bio  bio(certificate_path.string(), Bio::READ);
		Cert cert(bio);

		Certificate_reporter reporter(_env);
		reporter.report(cert.thumbprint());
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

	/*
	 * The checks stopped at the first missing file, so on a fresh device the
	 * directories of the later files may not exist yet
	 */
	{
		create_parent_directories(private_key_path);
		Bio bio(private_key_path.string(), Bio::WRITE, Access::OWNER_ONLY);
		keypair.write(bio);
		Genode::log("Private key written to ", private_key_path);
	}
	{
		create_parent_directories(certificate_path);
		Bio bio(certificate_path.string(), Bio::WRITE);
		cert.write(bio);
		Genode::log("Certificate written to ", certificate_path);
	}
	{
		create_parent_directories(identity_path);
		Bio bio(identity_path.string(), Bio::WRITE);
		bio.write(thumbprint.string(), thumbprint.length());
		Genode::log("Identity written to ", identity_path);
	}

	Certificate_reporter reporter(_env);
	reporter.report(thumbprint);
}


Soft_identity::Main::Main(Genode::Env &env) : _env(env)
{
	Libc::with_libc([&] { _generate(); });

	_file_reports.construct(_env);

	_env.parent().exit(0);
}
