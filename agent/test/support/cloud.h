/*
 * A local stand-in for the provisioning service and the IoT Hub
 *
 * Test PKI, a mosquitto broker with TLS and client certificates on a
 * reserved loopback address, and the scripted peer answering the agent.
 * The broker's certificate carries the public names the agent connects to.
 */

#pragma once

#include <gw_test/loopback.h>
#include <gw_test/mosquitto_broker.h>
#include <gw_test/pki.h>
#include <gw_test/process.h>
#include <gw_test/temp_dir.h>

#include <filesystem>
#include <memory>

#include "scripted_peer.h"

namespace Agent_test {

	/* the agent's built-in provisioning endpoint and a hub name of the tests */
	inline char const *dps_host() { return GW_DPS_GLOBAL_ENDPOINT; }
	inline char const *hub_host() { return "gateway-test-hub.azure-devices.net"; }

	struct Cloud;
}


/*
 * Provisioning service and hub have brokers of their own, as in the real
 * world: the agent uses one client ID at both, and a shared broker would
 * make its two clients take over each other's session.
 */
struct Agent_test::Cloud
{
	struct Service
	{
		Gw_test::Loopback_address address { };
		Gw_test::Test_pki::Files const server;
		Gw_test::Mosquitto_broker broker;

		Service(Gw_test::Test_pki &pki, std::string const &dir, char const *name,
		        char const *host)
		:
			server(pki.server(name, { host }, { address.str() })),
			broker({ .address = address.str(), .port = 8883, .dir = dir + "/" + name,
			         .cafile = pki.ca().cert, .certfile = server.cert, .keyfile = server.key })
		{ }
	};

	Gw_test::Temp_dir dir { "agent_cloud" };
	Gw_test::Test_pki pki { dir / "pki" };

	Gw_test::Test_pki::Files const device     { pki.client("device", "device-0815") };
	Gw_test::Test_pki::Files const peer_files { pki.client("peer", "peer") };

	Service dps { pki, dir.path(), "dps", dps_host() };
	Service hub { pki, dir.path(), "hub", hub_host() };

	std::unique_ptr<Scripted_peer> dps_peer { };
	std::unique_ptr<Scripted_peer> hub_peer { };

	Cloud() { connect_dps_peer(); connect_hub_peer(); }

	std::unique_ptr<Scripted_peer> _peer(Service const &service)
	{
		return std::make_unique<Scripted_peer>(service.address.str(), 8883, pki.ca().cert,
		                                       peer_files.cert, peer_files.key);
	}

	void connect_dps_peer() { dps_peer.reset(); dps_peer = _peer(dps); }
	void connect_hub_peer() { hub_peer.reset(); hub_peer = _peer(hub); }

	/* the device's TLS material at the agent's fixed paths below 'root' */
	void install_credentials(std::string const &root) const
	{
		namespace fs = std::filesystem;
		fs::path const azure = fs::path(root) / "etc/azure";
		fs::create_directories(azure);
		fs::remove_all(azure / "root_ca_certificates");
		fs::copy(pki.ca_directory(), azure / "root_ca_certificates",
		         fs::copy_options::recursive | fs::copy_options::copy_symlinks);
		Gw_test::write_file(azure / "certificate", Gw_test::read_file(device.cert));
		Gw_test::write_file(azure / "private_key", Gw_test::read_file(device.key), 0600);
	}

	/* host table mapping the public names to the brokers */
	std::string hosts() const
	{
		return dps.address.str() + " " + dps_host() + "\n"
		     + hub.address.str() + " " + hub_host() + "\n";
	}

	/* the usual script: assigned at the first answer */
	void provision_at_once()
	{
		dps_peer->dps_script = { Scripted_peer::assigned("op-1", hub_host(), "device-0815") };
	}
};
