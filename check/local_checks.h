/*
 * Checks of what lies on the gateway itself: identity, clock, folders
 */

#pragma once

#include <ctime>
#include <memory>

#include <openssl/x509.h>

#include <credential_paths.h>

#include "gateway.h"

namespace Gateway_check {

	struct X509_deleter { void operator () (X509 *x) { X509_free(x); } };
	using Certificate = std::unique_ptr<X509, X509_deleter>;

	/*
	 * The registration ID and the identity files; fills 'registration_id'
	 * and returns true when the agent could connect with them
	 */
	bool check_identity(Report &, Gateway &);

	/* the first certificate of a PEM file; nullptr when it does not parse */
	Certificate read_certificate(std::string const &host_path);

	/* the device certificate */
	inline Certificate device_certificate(Gateway const &gateway) {
		return read_certificate(gateway.host_path(Azure::cert_path)); }

	/* the TPM that holds the CA key of tpm_identity answers */
	void check_tpm_device(Report &, Gateway const &);

	void check_expiry(Report &, Gateway const &, X509 *, time_t now);
	void check_clock(Report &, X509 *, time_t now);

	/* true when the agent's CA folder holds a certificate under its hashed name */
	bool check_ca_folder(Report &, Gateway const &);

	void check_log_folder(Report &, Gateway const &);
}
