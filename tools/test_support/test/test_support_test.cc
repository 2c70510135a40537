/*
 * Tests of the shared test fixtures: PKI, broker and loopback reservation
 */

#include <gw_test/loopback.h>
#include <gw_test/mosquitto_broker.h>
#include <gw_test/pki.h>
#include <gw_test/temp_dir.h>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <csignal>
#include <filesystem>

using namespace Gw_test;

namespace {

/* plain libmosquitto client, independent of the code under test elsewhere */
struct Probe
{
	mosquitto *mosq;
	// -1 until the broker answers, then the return code of its CONNACK, where 0 means accepted.
	int        connack = -1;

	// The PKI signs the client's certificate, while ca_dir decides which servers the client
	// trusts. Keeping them apart lets a test make just one side distrust the other. The library
	// keeps the pointer to this object for its callback, so a probe must stay where it was
	// created.
	Probe(Test_pki &pki, std::string const &ca_dir)
	: mosq(mosquitto_new("probe", true, this))
	{
		auto const client = pki.client("probe", "probe");
		mosquitto_connect_callback_set(mosq, [] (mosquitto *, void *p, int rc) {
			static_cast<Probe *>(p)->connack = rc; });
		mosquitto_tls_set(mosq, nullptr, ca_dir.c_str(), client.cert.c_str(),
		                  client.key.c_str(), nullptr);
	}

	~Probe() { mosquitto_destroy(mosq); }

	/* true if the broker acknowledged the connection within 5 s */
	bool connect(std::string const &host)
	{
		connack = -1;
		// Success here does not mean acceptance yet: the CONNACK arrives within mosquitto_loop(),
		// which calls the callback.
		if (mosquitto_connect(mosq, host.c_str(), 8883, 60) != MOSQ_ERR_SUCCESS)
			return false;

		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		// A loop error, such as a connection closed by the broker, ends the wait early and leaves
		// connack at -1, so the result is false.
		while (connack < 0 && std::chrono::steady_clock::now() < deadline)
			if (mosquitto_loop(mosq, 10, 1) != MOSQ_ERR_SUCCESS)
				break;
		mosquitto_disconnect(mosq);
		return connack == 0;
	}
};

struct Library
{
	Library()  { mosquitto_lib_init(); }
	~Library() { mosquitto_lib_cleanup(); }
};

struct Fixture : testing::Test
{
	// The order of the members matters. The library is initialised first and cleaned up last, the
	// PKI needs the directory, and the server certificate names the reserved address.
	Library          lib { };
	Temp_dir         dir { "test_support" };
	Loopback_address address { };
	Test_pki         pki { dir / "pki" };
	Test_pki::Files  server = pki.server("server", { "broker.test" }, { address.str() });

	Mosquitto_broker::Config config(Test_pki::Files const &files)
	{
		// The port keeps its default of 8883, which is also the one reserved by Loopback_address
		// and used by the probe.
		return { .address = address.str(), .dir = dir / "broker",
		         .cafile = pki.ca().cert, .certfile = files.cert,
		         .keyfile = files.key };
	}
};

}


TEST(Loopback_address, reservations_are_distinct)
{
	// All three are held at once. The locks exclude each other even within one process, because
	// each reservation opens the lock file anew.
	Loopback_address a, b, c;
	EXPECT_NE(a.str(), b.str());
	EXPECT_NE(a.str(), c.str());
	EXPECT_NE(b.str(), c.str());
	EXPECT_EQ(a.str().rfind("127.0.0.", 0), 0u);
}


TEST_F(Fixture, broker_accepts_client_of_its_ca)
{
	Mosquitto_broker broker(config(server));
	Probe probe(pki, pki.ca_directory());

	EXPECT_TRUE(probe.connect(address.str())) << broker.log();
}


TEST_F(Fixture, client_rejects_server_without_matching_address)
{
	auto const other = pki.server("other", { "elsewhere.test" }, { "127.0.0.1" });
	Mosquitto_broker broker(config(other));
	Probe probe(pki, pki.ca_directory());

	EXPECT_FALSE(probe.connect(address.str()));
}


TEST_F(Fixture, broker_rejects_client_of_foreign_ca)
{
	Mosquitto_broker broker(config(server));

	// Only the client's certificate comes from the foreign CA. The probe still trusts the broker's
	// CA, so the refusal has to come from the broker.
	Test_pki foreign(dir / "foreign");
	Probe probe(foreign, pki.ca_directory());

	EXPECT_FALSE(probe.connect(address.str()));
}


TEST_F(Fixture, stop_restart_and_kill_on_destruction)
{
	// One probe serves all attempts, as connect() resets connack and disconnects at the end.
	Probe probe(pki, pki.ca_directory());
	pid_t pid;
	{
		Mosquitto_broker broker(config(server));
		ASSERT_TRUE(probe.connect(address.str()));

		broker.stop();
		EXPECT_FALSE(broker.running());
		EXPECT_FALSE(probe.connect(address.str()));

		broker.start();
		EXPECT_TRUE(probe.connect(address.str())) << broker.log();
		// Saved for the check after the scope, where the destructor has killed the restarted
		// broker without a stop().
		pid = broker.pid();
	}
	/* reaped and gone */
	EXPECT_NE(kill(pid, 0), 0);
	EXPECT_FALSE(probe.connect(address.str()));
}


TEST(Test_pki, ca_directory_holds_hash_link)
{
	Temp_dir dir { "pki" };
	Test_pki pki(dir / "pki");
	std::string const ca_dir = pki.ca_directory();

	unsigned links = 0;
	// The link is named after the subject hash, with .0 for the first certificate of that hash, so
	// a single CA yields one such link.
	for (auto const &e : std::filesystem::directory_iterator(ca_dir))
		if (e.is_symlink() && e.path().extension() == ".0")
			links++;
	EXPECT_EQ(links, 1u);

	EXPECT_EQ(std::filesystem::status(pki.client("c", "c").key).permissions()
	          & std::filesystem::perms::others_read, std::filesystem::perms::none);
}
