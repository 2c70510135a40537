/*
 * Fixture of the upload tests: test PKI, device identity in the
 * component's root, the HTTPS peer reached by the hub's and the blob
 * host's real names
 */

#pragma once

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <gw_test/pki.h>
#include <gw_test/process.h>
#include <gw_test/temp_dir.h>
#include <platform/test_env.h>

#include <file_uploader.h>

#include "hub_peer.h"

namespace Agent_test {

	char const *const HUB_NAME  = "gw-test-hub.azure-devices.net";
	char const *const BLOB_NAME = "gwteststore.blob.core.windows.net";
	char const *const DEVICE_ID = "gw-device-1";

	/* libcurl's global state, set up once per process as the agent does */
	struct Curl_global
	{
		Curl_global()  { ::curl_global_init(CURL_GLOBAL_ALL); }
		~Curl_global() { ::curl_global_cleanup(); }
	};

	struct Pki
	{
		Gw_test::Temp_dir       dir { "upload_pki" };
		Gw_test::Test_pki       pki { dir.path() };
		Gw_test::Test_pki::Files server = pki.server("hub", { HUB_NAME, BLOB_NAME }, { });
		Gw_test::Test_pki::Files client = pki.client("device", DEVICE_ID);
		std::string              ca_dir = pki.ca_directory("root_ca_certificates");
	};

	struct Fixture;
	struct Driven_uploader;
}


/*
 * The uploader with its done signal, the entrypoint driven until an
 * upload ends: virtual time goes with real time, as libcurl keeps the
 * latter
 */
struct Agent_test::Driven_uploader
{
	using Status = Cloudlink::File_uploader::Status;

	Platform::Test::Env &env;

	unsigned done_signals = 0;

	Genode::Signal_handler<Driven_uploader> done_handler {
		env.ep(), *this, &Driven_uploader::_handle_done };

	Cloudlink::File_uploader uploader { env, HUB_NAME, DEVICE_ID, done_handler };

	Driven_uploader(Platform::Test::Env &env) : env(env) { }

	void _handle_done() { done_signals++; }

	/* the status of an upload of 'dir' */
	Status upload(char const *dir)
	{
		unsigned const before = done_signals;

		std::optional<Status> status { };
		Libc::with_libc([&] { status = uploader.start(dir); });
		if (status)
			return *status;

		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
		for (env.run(); done_signals == before; env.run()) {
			if (std::chrono::steady_clock::now() > deadline)
				throw std::runtime_error("upload did not end within 120 s");
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
			env.advance_ms(1);
		}
		return uploader.result();
	}
};


struct Agent_test::Fixture : testing::Test
{
	static inline std::unique_ptr<Curl_global> curl_global { };
	static inline std::unique_ptr<Pki>         pki         { };

	static void SetUpTestSuite()
	{
		if (!curl_global) curl_global = std::make_unique<Curl_global>();
		if (!pki)         pki         = std::make_unique<Pki>();
	}

	static void TearDownTestSuite()
	{
		pki.reset();
		curl_global.reset();
	}

	Platform::Test::Env env { };

	Gw_test::Temp_dir peer_dir { "upload_peer" };

	std::unique_ptr<Hub_peer> peer { };

	Fixture()
	{
		/* the device identity where the agent expects it */
		namespace fs = std::filesystem;

		std::string const azure = env.host_path("/etc/azure");
		fs::create_directories(azure);
		fs::copy(pki->ca_dir, azure + "/root_ca_certificates", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
		fs::copy_file(pki->client.cert, azure + "/certificate");
		fs::copy_file(pki->client.key,  azure + "/private_key");
		fs::create_directories(env.host_path("/etc/log"));
	}

	/* start the peer with an answer plan, map both names to it */
	void start_peer(std::string const &plan)
	{
		peer = std::make_unique<Hub_peer>(peer_dir.path(),
			Hub_peer::Tls { pki->server.cert, pki->server.key, pki->pki.ca().cert }, plan);
		map_hosts(peer->port());
	}

	void map_hosts(unsigned port)
	{
		std::string const p = std::to_string(port);
		env.set_hosts(std::string("127.0.0.1:") + p + " " + HUB_NAME  + ":443\n"
		            + std::string("127.0.0.1:") + p + " " + BLOB_NAME + ":443\n");
	}

	/* the component's log helps to read a failure */
	void TearDown() override
	{
		if (HasFailure())
			for (auto const &line : env.log_texts())
				std::cerr << "log: " << line << "\n";
	}

	bool logged_error(std::string const &text) const
	{
		return env.logged(Platform::Log_level::ERROR, text);
	}

	std::vector<Request> requests() const { return peer ? peer->requests() : std::vector<Request> { }; }
};
