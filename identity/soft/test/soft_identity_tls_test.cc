/*
 * A soft_identity certificate as the client certificate of a TLS connection
 */

#include <chrono>
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <gw_test/loopback.h>
#include <gw_test/mosquitto_broker.h>
#include <gw_test/pki.h>
#include <gw_test/temp_dir.h>

#include <component_run.h>

using namespace Identity_test;

namespace {

	// Runs the generator once and offers host paths of the results. The paths point into the
	// directory owned by run, so they are valid only while this object lives.
	struct Identity_files
	{
		Component_run run { };
		std::string cert, key;

		explicit Identity_files(char const *common_name)
		{
			run.set_rom("config", std::string("<config private_key=\"/etc/azure/key.pem\""
			            " certificate=\"/etc/azure/cert.pem\" identity=\"/etc/azure/identity\""
			            " common_name=\"") + common_name + "\"/>");
			// Throws because a fatal gtest assertion cannot be used in a constructor; the test
			// then fails with the component's log.
			if (run.run(SOFT_IDENTITY_BINARY) != 0)
				throw std::runtime_error("soft_identity failed: " + run.log_text());
			cert = run.host("/etc/azure/cert.pem");
			key  = run.host("/etc/azure/key.pem");
		}
	};

	/* CONNACK result of an MQTT connection with the client certificate, -1 for none */
	int connect_with(std::string const &address, std::string const &ca,
	                 Identity_files const &identity)
	{
		struct State { int rc = -1; } state;

		mosquitto_lib_init();
		mosquitto *m = mosquitto_new("identity-test", true, &state);
		// The callback is a plain C function pointer, so the lambda captures nothing and gets the
		// state through obj.
		mosquitto_connect_callback_set(m, [] (mosquitto *, void *obj, int rc) {
			static_cast<State *>(obj)->rc = rc; });
		// The CA is for checking the broker's certificate, while the certificate and key identify
		// the client.
		mosquitto_tls_set(m, ca.c_str(), nullptr, identity.cert.c_str(),
		                  identity.key.c_str(), nullptr);

		if (mosquitto_connect(m, address.c_str(), 8883, 10) == MOSQ_ERR_SUCCESS) {
			// The CONNACK arrives only while the loop runs. Each round waits up to 50 ms, for 5
			// seconds at most; a refused connection ends the loop with an error and leaves rc at
			// -1.
			auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
			while (state.rc < 0 && std::chrono::steady_clock::now() < end)
				if (mosquitto_loop(m, 50, 1) != MOSQ_ERR_SUCCESS)
					break;
		}
		mosquitto_destroy(m);
		mosquitto_lib_cleanup();
		return state.rc;
	}
}


TEST(Soft_identity_tls, certificate_authenticates_client_at_broker)
{
	Gw_test::Temp_dir         dir { "soft_identity_tls" };
	Gw_test::Loopback_address address { };
	Gw_test::Test_pki         pki { dir / "pki" };

	Identity_files trusted { "device-tls" };
	Identity_files other   { "device-other" };

	// The certificate names the broker's address, since the client checks the host it connects to.
	auto const server = pki.server("server", { }, { address.str() });

	/* the broker trusts the self-issued device certificate itself */
	Gw_test::Mosquitto_broker broker({ .address  = address.str(),
	                                   .dir      = dir / "broker",
	                                   .cafile   = trusted.cert,
	                                   .certfile = server.cert,
	                                   .keyfile  = server.key });

	// Return code 0 in the CONNACK means that the connection was accepted.
	EXPECT_EQ(connect_with(address.str(), pki.ca().cert, trusted), 0) << broker.log();

	/* a certificate the broker does not trust gets no connection */
	EXPECT_NE(connect_with(address.str(), pki.ca().cert, other), 0);
}
