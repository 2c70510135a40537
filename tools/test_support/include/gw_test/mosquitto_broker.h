/*
 * Mosquitto broker as a child process of the test
 */

#pragma once

#include <string>
#include <cstdint>
#include <sys/types.h>

namespace Gw_test { class Mosquitto_broker; }

class Gw_test::Mosquitto_broker
{
	public:

		struct Config
		{
			std::string address;          /* loopback address to listen on */
			uint16_t    port = 8883;
			std::string dir;              /* configuration, log, persistence */
			std::string cafile;           /* CA that signs the client certificates */
			std::string certfile;         /* server certificate */
			std::string keyfile;          /* server key */
			bool        persistence = true; /* sessions survive a restart */
			std::string extra {};         /* appended verbatim to the configuration */
		};

	private:

		Config _config;
		pid_t  _pid = -1;

		std::string _conf_path() const { return _config.dir + "/mosquitto.conf"; }

		void _write_config() const;
		bool _accepts_connections() const;

	public:

		/**
		 * Write the configuration and start the broker
		 *
		 * \throw std::runtime_error  broker did not accept connections in time
		 */
		explicit Mosquitto_broker(Config const &config);

		/* kills the broker if it still runs */
		~Mosquitto_broker();

		Mosquitto_broker(Mosquitto_broker const &) = delete;
		Mosquitto_broker &operator = (Mosquitto_broker const &) = delete;

		/**
		 * Start the broker and wait (at most 10 s) until it accepts connections
		 */
		void start();

		/**
		 * Stop the broker with SIGTERM (it saves its sessions), SIGKILL after 5 s
		 */
		void stop();

		/**
		 * Remove the sessions a stopped broker saved, so that it starts again
		 * as one that lost them
		 *
		 * \throw std::logic_error  the broker runs
		 */
		void forget_sessions();

		bool running() const { return _pid > 0; }
		pid_t pid() const { return _pid; }

		/* content of the broker's log file */
		std::string log() const;

		Config const &config() const { return _config; }
};
