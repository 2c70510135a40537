/*
 * Refused server certificates told in words: the text of each verification
 * error, and the MQTT client's line after a refused handshake at a mosquitto
 * broker on loopback
 */

#include <cloudlink/mqtt_client.h>
#include <cloudlink/tls_refusal.h>

#include <gw_test/loopback.h>
#include <gw_test/mosquitto_broker.h>
#include <gw_test/pki.h>
#include <gw_test/temp_dir.h>

#include "mqtt_test.h"
#include "tls_certs.h"

#include <algorithm>
#include <cctype>

using namespace Cloudlink_test;

namespace {

	// Appears in the expected texts only as a name; the CA certificates the client gets to load
	// lie in the fixture's temporary directory.
	char const *CA_PATH = "/etc/azure/root_ca_certificates";

	time_t const JAN_2026 = 1767225600;   /* 2026-01-01 00:00:00 UTC */
	time_t const JAN_2027 = 1798761600;
}


TEST(Tls_refusal_text, each_verification_error_in_words)
{
	// Two certificates serve all cases: the self-signed 'ca' for the self-signed errors, and
	// 'server', whose issuer and subject names differ, for the others.
	Pkey_ptr const ca_key  = new_key();
	X509_ptr const ca      = make_cert("Other CA", ca_key.get(), "127.0.0.1", 0, 86400);
	Pkey_ptr const key     = new_key();
	Issuer   const issuer { ca.get(), ca_key.get() };
	X509_ptr const server  = make_cert("hub.example", key.get(), "127.0.0.1", 0, 86400, &issuer);

	// 'make_cert' counts from the current time, which would change the text with each run, so
	// fixed dates replace its own. The signature no longer matches after that, which does not
	// matter here as no handshake uses this certificate. Two days after JAN_2026 gives the
	// 2026-01-03 expected below.
	ASN1_TIME_set(X509_getm_notBefore(server.get()), JAN_2026);
	ASN1_TIME_set(X509_getm_notAfter(server.get()),  JAN_2026 + 2*86400);

	// 'now' is the device clock the text is to show, and 'depth' the place in the chain: 0 is the
	// server's own certificate, 1 the one above it. 'cert' is borrowed and may be null.
	struct Case { int error; X509 *cert; time_t now; int depth; char const *text; };

	// A clock of 0 must read as 1970, and JAN_2027 + 61 as one minute and one second past
	// midnight. The same error at depth 1 has to name the certificate, since it is not the
	// server's own. The revoked case stands for errors without a wording of their own, told in
	// OpenSSL's words, and the last one for an error that comes without a certificate.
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


namespace {

	// The tests judge by the log and by 'connected', so the callback has nothing to record.
	void on_connect(unsigned long) { }

	/* times differ from run to run: every digit counts as 0 */
	std::string masked(std::string text)
	{
		// The cast matters: isdigit is undefined for negative values, which a plain char can have.
		// Only digits change, so "2026-01-03" becomes "0000-00-00" and the layout of a date is
		// still compared.
		std::replace_if(text.begin(), text.end(), [] (char c) { return std::isdigit((unsigned char)c); }, '0');
		return text;
	}

	// The second beginning is that of a certificate further up the chain. Other errors in the log,
	// such as a failed reconnection, match neither.
	bool is_refusal(std::string const &line)
	{
		return line.starts_with("server certificate") || line.starts_with("certificate '");
	}

	// The order of the members matters: 'dir' comes first because both PKIs live in it, and 'pki'
	// precedes the device files and CA directory taken from it. Destruction runs the other way, so
	// the directory goes last.
	struct Tls_refusal : testing::Test
	{
		Gw_test::Temp_dir         dir     { "cloudlink_tls_refusal" };
		Gw_test::Loopback_address address { };
		Gw_test::Test_pki         pki     { dir / "pki", "Device Trust CA" };
		// The client is never given this CA, so a server certificate from it has an issuer the
		// client cannot find.
		Gw_test::Test_pki         other   { dir / "other", "Unknown CA" };

		Gw_test::Test_pki::Files const device = pki.client("device", "device-1");
		std::string const ca_dir = pki.ca_directory();

		Platform::Test::Env env { };

		/* server files signed by the trusted CA */
		Gw_test::Test_pki::Files trusted(std::string const &name, long from_s, long to_s,
		                                 std::string const &ip)
		{
			// 'name' goes into the file names and, after "hub ", into the subject, which is how
			// "elsewhere" turns up as 'CN=hub elsewhere' in the expected text.
			Gw_test::Test_pki::Files const files { dir / (name + ".crt"), dir / (name + ".key") };
			Pkey_ptr const key = new_key();
			X509_ptr const ca = read_cert(pki.ca().cert);
			Pkey_ptr const ca_key = read_key(pki.ca().key);
			Issuer const issuer { ca.get(), ca_key.get() };
			// The temporary certificate lives until the end of the full expression, thus long
			// enough for 'write_pem'.
			write_pem(files.cert, make_cert("hub " + name, key.get(), ip, from_s, to_s, &issuer).get());
			write_pem(files.key, key.get());
			return files;
		}

		// Dates and address are good, which leaves the missing issuer as the one reason to refuse
		// it.
		Gw_test::Test_pki::Files self_signed()
		{
			Gw_test::Test_pki::Files const files { dir / "self.crt", dir / "self.key" };
			Pkey_ptr const key = new_key();
			write_pem(files.cert, make_cert("hub self", key.get(), address.str(), 0, 86400).get());
			write_pem(files.key, key.get());
			return files;
		}

		// Reads the log anew on each call, so the result covers what was logged since the last
		// 'clear_log'.
		std::vector<std::string> refusals() const
		{
			std::vector<std::string> result;
			for (std::string const &line : errors(env))
				if (is_refusal(line))
					result.push_back(line);
			return result;
		}
	};
}


TEST_F(Tls_refusal, each_refused_server_certificate_is_told_once_per_attempt)
{
	std::string const day = "2000-01-01 00:00:00 UTC";

	struct Case
	{
		// Also part of the broker's directory name, so it has to differ between cases.
		char const *what;
		Gw_test::Test_pki::Files server;
		std::string text;   /* any digits stand for any digits */
	};

	// Each certificate has a single flaw, so that the expected reason does not depend on which
	// check comes first. The files are all written here, before the first broker starts.
	Case const cases[] {
		{ "expired", trusted("expired", -3*86400, -86400, address.str()),
		  "server certificate expired on " + day + " (device clock " + day + ")" },
		{ "not yet valid", trusted("future", 86400, 2*86400, address.str()),
		  "server certificate not yet valid (notBefore " + day + ", device clock " + day
		  + "): is the clock set?" },
		{ "untrusted CA", other.server("untrusted", { }, { address.str() }),
		  "server certificate not trusted: issuer 'CN=Unknown CA' not in /etc/azure/root_ca_certificates" },
		{ "self-signed", self_signed(),
		  "server certificate not trusted: self-signed 'CN=hub self' not in /etc/azure/root_ca_certificates" },
		{ "other host", trusted("elsewhere", 0, 86400, "127.0.0.255"),
		  "server certificate not valid for host '" + address.str() + "' (subject 'CN=hub elsewhere')" },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.what);
		// The cases share one 'env'; without this, refusals and reconnections of the case before
		// would enter the counts below.
		env.clear_log();

		// Broker and client are made afresh for each case. The CA file remains that of the
		// device's certificate, also where the server's own comes from elsewhere.
		Gw_test::Mosquitto_broker broker { { .address  = address.str(),
		                                     .dir      = dir / (std::string("broker_") + c.what),
		                                     .cafile   = pki.ca().cert,
		                                     .certfile = c.server.cert,
		                                     .keyfile  = c.server.key } };

		/* the CA directory is handed over as a host path and named as configured */
		MQTT::Client client(env, "device-1", ca_dir.c_str(), device.cert.c_str(),
		                    device.key.c_str(), CA_PATH);
		client.connect(address.c_str(), "device-1/user", on_connect);

		// The handshake goes on inside 'run', so the refusal shows up only after some rounds.
		// Without it the counts below mean nothing, hence the assertion that ends the test.
		ASSERT_TRUE(run_until(env, client, [&] { return !refusals().empty(); }))
			<< testing::PrintToString(errors(env));
		EXPECT_FALSE(client.connected());

		/* one line per attempt (the first failure starts a reconnection), beside libmosquitto's */
		auto const attempts = [&] { return 1 + reconnecting(env); };
		// Equality catches a line told twice as well as one left out: after one reconnection there
		// are two attempts, and both kinds of line must be there exactly twice.
		auto const told_per_attempt = [&] {
			return refusals().size() == attempts()
			    && count(env, Log_level::ERROR, "OpenSSL Error[0]: error:0A000086:"
			                  "SSL routines::certificate verify failed") == attempts(); };

		// The condition is never met, so this runs for the full 300 ms and its result is of no
		// use; a surplus line gets time to appear before the count.
		run_until(env, client, [] { return false; }, std::chrono::milliseconds(300));
		EXPECT_TRUE(told_per_attempt()) << testing::PrintToString(errors(env));

		/* the attempt after the wait tells it again */
		unsigned const before = attempts();
		// The wait is drawn at random; this is a little more than its longest value, so the
		// reconnection is due whatever was drawn.
		env.advance_us(FIRST_WAIT_US);
		// Both conditions are needed: a new attempt is counted once its reconnection is logged,
		// and its refusal may come some rounds later.
		ASSERT_TRUE(run_until(env, client, [&] { return attempts() > before && told_per_attempt(); }))
			<< testing::PrintToString(errors(env));
		// Both sides are masked, as the expected text has a made-up day in place of the real
		// times. This covers the lines of the first and the repeated attempt.
		for (std::string const &line : refusals())
			EXPECT_EQ(masked(line), masked(c.text));
	}
}
