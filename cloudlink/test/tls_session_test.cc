/*
 * TLS session resumption of the MQTT client at a mosquitto broker on
 * loopback: a reconnection resumes, a broker that forgot its tickets gets a
 * full handshake with the client certificate, a renewed identity never
 * resumes the old one's session
 */

#include <cloudlink/mqtt_client.h>

#include <gw_test/loopback.h>
#include <gw_test/mosquitto_broker.h>
#include <gw_test/pki.h>
#include <gw_test/temp_dir.h>

#include <mosquitto.h>

#include <filesystem>
#include <thread>

#include "mqtt_test.h"

using namespace Cloudlink_test;

namespace {

	void on_connect(unsigned long) { }

	struct Tls_session : testing::Test
	{
		Gw_test::Temp_dir         dir     { "cloudlink_tls_session" };
		Gw_test::Loopback_address address { };
		Gw_test::Test_pki         pki     { dir / "pki" };

		Gw_test::Test_pki::Files const server = pki.server("server", { }, { address.str() });
		Gw_test::Test_pki::Files const first  = pki.client("first", "device-1");
		Gw_test::Test_pki::Files const second = pki.client("second", "device-1-renewed");
		std::string const ca_dir = pki.ca_directory();

		/* the files the client reads at every connection */
		std::string const cert = dir / "certificate";
		std::string const key  = dir / "private_key";

		/* the broker names each client by the CN of the certificate it verified */
		Gw_test::Mosquitto_broker broker { { .address  = address.str(),
		                                     .dir      = dir / "broker",
		                                     .cafile   = pki.ca().cert,
		                                     .certfile = server.cert,
		                                     .keyfile  = server.key,
		                                     .extra    = "use_identity_as_username true\n" } };

		Platform::Test::Env env { };

		Tls_session() { install(first); }

		void install(Gw_test::Test_pki::Files const &identity)
		{
			namespace fs = std::filesystem;
			fs::copy_file(identity.cert, cert, fs::copy_options::overwrite_existing);
			fs::copy_file(identity.key,  key,  fs::copy_options::overwrite_existing);
		}

		/*
		 * Another client with the same ID ends the client's connection at the
		 * broker, which goes on running
		 */
		void take_over()
		{
			/* past the grace of the last reconnection */
			env.advance_us(10'000'000);

			mosquitto *m = mosquitto_new("device-1", true, nullptr);
			ASSERT_NE(m, nullptr);
			ASSERT_EQ(mosquitto_tls_set(m, pki.ca().cert.c_str(), nullptr, second.cert.c_str(),
			                            second.key.c_str(), nullptr), MOSQ_ERR_SUCCESS);
			ASSERT_EQ(mosquitto_connect(m, address.c_str(), 8883, 10), MOSQ_ERR_SUCCESS);
			for (unsigned i = 0; i < 50; i++)
				mosquitto_loop(m, 20, 1);
			mosquitto_disconnect(m);
			mosquitto_destroy(m);
		}

		/* through the waits before the attempts, which grow while connections stay short */
		bool connected_again(MQTT::Client &client, unsigned handshakes)
		{
			return run_in_virtual_time(env, client, [&] {
				auto const &c = client.tls_handshakes();
				return client.connected() && c.full + c.resumed == handshakes; },
				Reconnect_backoff::longest_us(3) + 20'000);
		}

		/* broker log lines of connections of 'name' */
		unsigned connections_as(std::string const &name) const
		{
			std::string const log = broker.log(), what = "u'" + name + "')";
			unsigned n = 0;
			for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
				n++;
			return n;
		}
	};
}


TEST_F(Tls_session, reconnection_resumes_the_session)
{
	MQTT::Client client(env, "device-1", ca_dir.c_str(), cert.c_str(), key.c_str());
	client.connect(address.c_str(), "device-1/user", on_connect);
	ASSERT_TRUE(connected_again(client, 1)) << broker.log();
	EXPECT_EQ(client.tls_handshakes().offered, 0u);

	/* the tickets follow the handshake */
	run_until(env, client, [] { return false; }, std::chrono::milliseconds(200));

	for (unsigned n = 1; n <= 2; n++) {
		SCOPED_TRACE(n);
		take_over();
		ASSERT_TRUE(connected_again(client, 1 + n)) << broker.log();
		auto const &c = client.tls_handshakes();
		EXPECT_EQ(c.offered, n);
		EXPECT_EQ(c.resumed, n);
		EXPECT_EQ(c.full, 1u);
		run_until(env, client, [] { return false; }, std::chrono::milliseconds(200));
	}
	EXPECT_EQ(connections_as("device-1"), 3u) << broker.log();
}


TEST_F(Tls_session, declined_session_falls_back_to_a_full_handshake)
{
	MQTT::Client client(env, "device-1", ca_dir.c_str(), cert.c_str(), key.c_str());
	client.connect(address.c_str(), "device-1/user", on_connect);
	ASSERT_TRUE(connected_again(client, 1)) << broker.log();
	run_until(env, client, [] { return false; }, std::chrono::milliseconds(200));

	/* a new broker process has new ticket keys and knows no session of the old one */
	broker.stop();
	broker.start();
	ASSERT_TRUE(run_until(env, client, [&] { return !client.connected(); })) << broker.log();
	env.advance_us(10'000'000);
	ASSERT_TRUE(connected_again(client, 2)) << broker.log();

	auto const &c = client.tls_handshakes();
	EXPECT_EQ(c.offered, 1u);
	EXPECT_EQ(c.declined, 1u);
	EXPECT_EQ(c.failed, 0u);
	EXPECT_EQ(c.full, 2u);

	/* the full handshake presented the certificate, verified by the broker */
	EXPECT_EQ(connections_as("device-1"), 2u) << broker.log();

	/* and its new session is resumed next */
	run_until(env, client, [] { return false; }, std::chrono::milliseconds(200));
	take_over();
	ASSERT_TRUE(connected_again(client, 3)) << broker.log();
	EXPECT_EQ(client.tls_handshakes().resumed, 1u);
}


TEST_F(Tls_session, renewed_identity_never_resumes_the_old_session)
{
	MQTT::Client client(env, "device-1", ca_dir.c_str(), cert.c_str(), key.c_str());
	client.connect(address.c_str(), "device-1/user", on_connect);
	ASSERT_TRUE(connected_again(client, 1)) << broker.log();
	run_until(env, client, [] { return false; }, std::chrono::milliseconds(200));

	/* renewed on disk while connected: the reconnection reads the new files */
	install(second);
	take_over();
	ASSERT_TRUE(connected_again(client, 2)) << broker.log();

	auto const &c = client.tls_handshakes();
	EXPECT_EQ(c.offered, 0u);
	EXPECT_EQ(c.resumed, 0u);
	EXPECT_EQ(c.full, 2u);
	EXPECT_EQ(connections_as("device-1"), 1u) << broker.log();
	EXPECT_EQ(connections_as("device-1-renewed"), 2u) << broker.log();   /* the taker's, ours */

	/* the new identity's own session is resumed */
	run_until(env, client, [] { return false; }, std::chrono::milliseconds(200));
	take_over();
	ASSERT_TRUE(connected_again(client, 3)) << broker.log();
	EXPECT_EQ(client.tls_handshakes().resumed, 1u);
}
