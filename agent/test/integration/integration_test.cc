/*
 * The cloud_agent program against a real broker and the scripted peer
 *
 * The agent runs unchanged: it reaches the built-in provisioning endpoint
 * and the configured hub by name through its host table, with host-name
 * verification on, and the broker's certificate carries those names.
 */

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud.h"
#include "occurrences.h"

using namespace Agent_test;
using namespace std::chrono_literals;

namespace {

	/* the agent as a child process, killed when the test ends */
	struct Agent_process
	{
		std::string const log_path;
		pid_t pid { -1 };

		Agent_process(std::vector<std::string> const &args, std::string const &log)
		: log_path(log)
		{
			std::vector<char *> argv;
			for (std::string const &arg : args)
				argv.push_back(const_cast<char *>(arg.c_str()));
			argv.push_back(nullptr);

			pid = fork();
			if (pid == 0) {
				prctl(PR_SET_PDEATHSIG, SIGKILL);
				int const fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
				dup2(fd, 1);
				dup2(fd, 2);
				execv(argv[0], argv.data());
				_exit(127);
			}
		}

		~Agent_process()
		{
			if (pid <= 0)
				return;
			kill(pid, SIGTERM);
			for (unsigned i = 0; i < 100; i++) {
				if (waitpid(pid, nullptr, WNOHANG) == pid)
					return;
				std::this_thread::sleep_for(20ms);
			}
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}

		std::string log() const { return Gw_test::read_file(log_path); }

		bool running() { return waitpid(pid, nullptr, WNOHANG) == 0; }
	};

	bool eventually(std::function<bool()> const &done, std::chrono::milliseconds limit)
	{
		return wait_until(done, [] { std::this_thread::sleep_for(20ms); }, 100000, limit);
	}

	/* telemetry messages of one type, in order */
	std::vector<std::string> telemetry(Scripted_peer const &peer, std::string const &type)
	{
		std::vector<std::string> result;
		for (auto const &m : peer.messages("devices/device-0815/messages/events/"))
			if (m.payload.find("\"type\":\"" + type + "\"") != std::string::npos)
				result.push_back(m.payload);
		return result;
	}
}


TEST(Cloud_agent, provisions_connects_and_reconnects_after_broker_restart)
{
	Cloud cloud;
	cloud.dps_peer->dps_script = {
		Scripted_peer::assigning("op-1", 1),
		Scripted_peer::assigned("op-1", "assigned-elsewhere.azure-devices.net", "device-0815") };

	Gw_test::Temp_dir run { "agent_run" };
	std::string const root = run / "root", roms = run / "rom", reports = run / "report";
	std::filesystem::create_directories(roms);
	std::filesystem::create_directories(reports);
	cloud.install_credentials(root);

	Gw_test::write_file(roms + "/agent_config",
		std::string("<config arch=\"arm_v8a\" iot_hub_hostname=\"") + hub_host()
		+ "\" iot_dps_id_scope=\"0ne00000000\"/>");
	Gw_test::write_file(roms + "/identity",    "device-0815");
	Gw_test::write_file(roms + "/certificate", "renewed by the identity generator");
	Gw_test::write_file(roms + "/private_key", "renewed by the identity generator");
	Gw_test::write_file(roms + "/lastboot",    "2024-01-31 reset by watchdog\n");
	Gw_test::write_file(roms + "/version",     "<version build=\"7\"/>");
	Gw_test::write_file(run / "hosts", cloud.hosts());

	Agent_process agent({ GW_CLOUD_AGENT, "--rom-dir", roms, "--report-dir", reports,
	                      "--root", root, "--hosts", run / "hosts" }, run / "agent.log");

	auto log_has = [&] (char const *line) {
		return [&agent, line] { return agent.log().find(line) != std::string::npos; }; };

	ASSERT_TRUE(eventually(log_has("entering loop state"), 15s)) << agent.log();

	std::string const log = agent.log();
	for (char const *line : {
		"IoT Hub is 'gateway-test-hub.azure-devices.net'",
		"registration ID is 'device-0815'",
		"connecting to IoT DPS", "connected to IoT DPS", "provisioning device",
		"received device provisioning message",
		"provisioning not yet complete, retrying after timeout",
		"provisioning successful", "connecting to IoT Hub", "connected to IoT Hub",
		"periodically updating device twin reported properties",
		"receiving current device twin", "entering loop state" })
		EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

	/* provisioning went through assigning and a status query for the operation */
	auto const queries = cloud.dps_peer->messages("$dps/registrations/GET/iotdps-get-operationstatus/");
	ASSERT_EQ(queries.size(), 1u);
	EXPECT_NE(queries[0].topic.find("operationId=op-1"), std::string::npos);

	/* the twin requested once, reported properties published */
	EXPECT_EQ(cloud.hub_peer->messages("$iothub/twin/GET/").size(), 1u);
	ASSERT_TRUE(eventually([&] {
		return !cloud.hub_peer->messages("$iothub/twin/PATCH/properties/reported/").empty(); }, 5s));
	auto const patch = cloud.hub_peer->messages("$iothub/twin/PATCH/properties/reported/")[0];
	EXPECT_EQ(request_id(patch.topic), "twin_patch_1");
	EXPECT_NE(patch.payload.find("\"build\":\"7\""), std::string::npos) << patch.payload;

	/* telemetry of the first connection */
	ASSERT_TRUE(eventually([&] { return telemetry(*cloud.hub_peer, "connect").size() == 1; }, 5s));
	EXPECT_EQ(telemetry(*cloud.hub_peer, "lastboot").size(), 1u);
	EXPECT_NE(telemetry(*cloud.hub_peer, "lastboot")[0].find("\"value\":\"2024-01-31 reset by watchdog\""),
	          std::string::npos);
	EXPECT_NE(telemetry(*cloud.hub_peer, "connect")[0].find("\"retries\":0"), std::string::npos);

	/* the broker goes away and comes back: the agent reconnects by itself */
	cloud.hub_peer.reset();
	cloud.hub.broker.stop();
	std::this_thread::sleep_for(500ms);
	cloud.hub.broker.start();
	cloud.connect_hub_peer();

	ASSERT_TRUE(eventually([&] { return !telemetry(*cloud.hub_peer, "connect").empty(); }, 30s))
		<< agent.log();

	std::string const reconnect = telemetry(*cloud.hub_peer, "connect")[0];
	EXPECT_EQ(reconnect.find("\"retries\":0"), std::string::npos) << reconnect;
	EXPECT_NE(reconnect.find("\"retries\":"), std::string::npos) << reconnect;
	EXPECT_GE(occurrences(agent.log(), "connected to IoT Hub"), 2u);
	EXPECT_GE(occurrences(agent.log(), "reconnecting MQTT client"), 1u);

	/* an automatic reconnection reads the twin again, with the next request ID */
	ASSERT_TRUE(eventually([&] { return !cloud.hub_peer->messages("$iothub/twin/GET/").empty(); }, 5s));
	std::this_thread::sleep_for(200ms);
	auto const requests = cloud.hub_peer->messages("$iothub/twin/GET/");
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(request_id(requests[0].topic), "twin_document_2");
	EXPECT_TRUE(agent.running());
}
