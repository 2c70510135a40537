/*
 * TPM identity generator
 */

#include <cstdlib>
#include <optional>
#include <string>
#include <openssl/provider.h>
#include <genode/host_path.h>
#include <genode/log.h>

#include <identity/file_reports.h>
#include <identity/intermediate_ca.h>
#include <identity/path.h>
#include <identity/staged_file.h>

#include "main.h"
#include "policy_signer.h"
#include "session.h"
#include "tpm.h"
#include "tpm2_exception.h"
#include "tpm_connection.h"

using namespace Identity;
using namespace Identity::Tpm;


namespace {

	/* the tpm2 provider, reaching the TPM through the component's device node */
	struct Tpm2_provider
	{
		OSSL_PROVIDER *provider;

		static OSSL_PROVIDER *_load(Lib_context &context)
		{
			/* the provider takes its TCTI from the environment when loaded */
			std::string const tcti = std::string("device:")
			                       + Platform::host_path(Tpm_identity::TPM_DEVICE).string();
			// The 0 keeps a TPM2OPENSSL_TCTI that is already set, so a value from outside wins
			// over the device path.
			setenv("TPM2OPENSSL_TCTI", tcti.c_str(), 0);

			return OSSL_PROVIDER_load(context.ctx(), "tpm2");
		}

		explicit Tpm2_provider(Lib_context &context) : provider(_load(context))
		{
			// A throw from the constructor skips the destructor, so a null provider never reaches
			// the unload.
			if (!provider)
				throw Tpm_identity::Tpm2_provider_creation_exception();
		}

		~Tpm2_provider()
		{
			/* after a failure a session may be left, its context goes with the provider */
			Tpm_identity::release_session();
			OSSL_PROVIDER_unload(provider);
		}
	};

	Genode::String<64> time_text(ASN1_TIME const *time)
	{
		BIO *bio = BIO_new(BIO_s_mem());
		if (!bio)
			throw Cert_exception();

		char buffer[64] { };
		bool const ok = ASN1_TIME_print(bio, time) >= 0
		             && BIO_gets(bio, buffer, sizeof(buffer)) >= 0;
		// The BIO is freed before the result is looked at, so the throw below leaks nothing.
		BIO_free(bio);
		if (!ok)
			throw Cert_exception();

		return Genode::String<64>((char const *)buffer);
	}

	// Logs the message of a Tpm2_Exception and throws the same object on, so callers still see its
	// exact type. Other exceptions pass through without a log line.
	template <typename FN>
	void log_tpm2_exception(FN const &fn)
	{
		try { fn(); }
		catch (Tpm_identity::Tpm2_Exception &e) {
			Genode::error(e.message);
			throw;
		}
	}
}


bool Tpm_identity::Main::_create_identity()
{
	log_tpm2_exception([&] { init_tpm(_heap); });

	_identity_rom.update();
	if (!_identity_rom.valid())
		return false;

	using Value = Genode::String<256>;
	Value const value = _identity_rom.xml().attribute_value("value", Value());
	if (value == Value())
		return false;

	Genode::Xml_node const config = _config.xml();
	Path const ca_key_path      = config_path(config, "intermediate_ca_private_key");
	Path const ca_cert_path     = config_path(config, "intermediate_ca_certificate");
	Path const private_key_path = config_path(config, "private_key");
	Path const certificate_path = config_path(config, "certificate");
	Path const identity_path    = config_path(config, "identity");

	create_parent_directories(private_key_path);
	create_parent_directories(certificate_path);
	create_parent_directories(ca_key_path);
	create_parent_directories(ca_cert_path);

	Lib_context   global_context(true);
	Lib_context   own_context(false);
	Tpm2_provider provider(own_context);

	/* nothing replaces the files of the last run before the whole new set is made */
	Staged_file key_file   (private_key_path, Access::OWNER_ONLY);
	Staged_file certificate(certificate_path);
	Staged_file identity   (identity_path);

	Keypair keypair(global_context);
	keypair.write(key_file.bio());

	Csr csr(keypair, value.string());

	/* reading the CA key makes the own context the default from here on */
	Intermediate_ca ca(own_context, ca_cert_path.string(), ca_key_path.string());

	/* the provider cannot sign with a key behind a policy, that key signs through us */
	Tpm_identity::Tpm_key const ca_key(ca_key_path.string());
	std::optional<Tpm_identity::Policy_signer> policy_signer { };
	if (ca_key.policy_bound())
		log_tpm2_exception([&] { ca.sign_through(policy_signer.emplace(_heap, ca_key)); });

	Cert cert(ca, csr, false, 1);

	Genode::log("Certificate valid from ", time_text(X509_get0_notBefore(cert.x509())),
	            " to ", time_text(X509_get0_notAfter(cert.x509())));
	cert.write(certificate.bio());
	certificate.bio().append_file(ca_cert_path.string());
	identity.bio().write(value.string(), value.length());

	/* the key first, the identity last, as soft_identity does */
	replace_files({ &key_file, &certificate, &identity });
	Genode::log("Private key written to ", private_key_path);
	Genode::log("Certificate written to ", certificate_path);
	Genode::log("Identity written to ", identity_path);

	log_tpm2_exception([&] { flush_session(); });
	return true;
}


void Tpm_identity::Main::create()
{
	bool created = false;
	Libc::with_libc([&] { created = _create_identity(); });
	if (!created)
		return;

	// Reports are made only once all three files are complete. Without a value the function has
	// already returned, and the next ROM signal calls it again.
	Identity::File_reports reports(_env);
	_env.parent().exit(0);
}


Tpm_identity::Main::Main(Genode::Env &env) : _env(env)
{
	// The handler is installed before the first attempt, so a value that arrives during that
	// attempt still raises a signal.
	_identity_rom.sigh(_identity_handler);
	create();
}
