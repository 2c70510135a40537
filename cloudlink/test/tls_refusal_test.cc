/*
 * Refused server certificates told in words
 */

#include <cloudlink/tls_refusal.h>

#include <gtest/gtest.h>

#include "tls_certs.h"

using namespace Cloudlink_test;

namespace {

	char const *CA_PATH = "/etc/azure/root_ca_certificates";

	time_t const JAN_2026 = 1767225600;   /* 2026-01-01 00:00:00 UTC */
	time_t const JAN_2027 = 1798761600;
}


TEST(Tls_refusal_text, each_verification_error_in_words)
{
	Pkey_ptr const ca_key  = new_key();
	X509_ptr const ca      = make_cert("Other CA", ca_key.get(), "127.0.0.1", 0, 86400);
	Pkey_ptr const key     = new_key();
	Issuer   const issuer { ca.get(), ca_key.get() };
	X509_ptr const server  = make_cert("hub.example", key.get(), "127.0.0.1", 0, 86400, &issuer);

	ASN1_TIME_set(X509_getm_notBefore(server.get()), JAN_2026);
	ASN1_TIME_set(X509_getm_notAfter(server.get()),  JAN_2026 + 2*86400);

	struct Case { int error; X509 *cert; time_t now; int depth; char const *text; };

	Case const cases[] {
		{ X509_V_ERR_CERT_NOT_YET_VALID, server.get(), 0, 0,
		  "server certificate not yet valid (notBefore 2026-01-01 00:00:00 UTC, "
		  "device clock 1970-01-01 00:00:00 UTC): is the clock set?" },
		{ X509_V_ERR_CERT_NOT_YET_VALID, server.get(), 0, 1,
		  "certificate 'CN=hub.example' of the server's chain not yet valid (notBefore "
		  "2026-01-01 00:00:00 UTC, device clock 1970-01-01 00:00:00 UTC): is the clock set?" },
		{ X509_V_ERR_CERT_HAS_EXPIRED, server.get(), JAN_2027 + 61, 0,
		  "server certificate expired on 2026-01-03 00:00:00 UTC (device clock 2027-01-01 00:01:01 UTC)" },
		{ X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, server.get(), JAN_2026, 0,
		  "server certificate not trusted: issuer 'CN=Other CA' not in /etc/azure/root_ca_certificates" },
		{ X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, ca.get(), JAN_2026, 0,
		  "server certificate not trusted: self-signed 'CN=Other CA' not in /etc/azure/root_ca_certificates" },
		{ X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, ca.get(), JAN_2026, 1,
		  "server certificate not trusted: its chain ends in the self-signed 'CN=Other CA', "
		  "not in /etc/azure/root_ca_certificates" },
		{ X509_V_ERR_HOSTNAME_MISMATCH, server.get(), JAN_2026, 0,
		  "server certificate not valid for host 'global.azure-devices-provisioning.net' "
		  "(subject 'CN=hub.example')" },
		{ X509_V_ERR_CERT_REVOKED, server.get(), JAN_2026, 0,
		  "server certificate refused: certificate revoked (subject 'CN=hub.example')" },
		{ X509_V_ERR_CERT_HAS_EXPIRED, nullptr, JAN_2026, 0,
		  "server certificate expired on unknown (device clock 2026-01-01 00:00:00 UTC)" },
	};

	for (Case const &c : cases)
		EXPECT_EQ(std::string(Cloudlink::tls_refusal_text(c.error, c.cert, c.now, CA_PATH,
		                                                  "global.azure-devices-provisioning.net",
		                                                  c.depth).string()), c.text);
}
