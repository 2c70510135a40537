/*
 * init's model of one system configuration
 *
 * Everything is resolved and checked when the configuration is read, so a
 * bad configuration is refused before any component starts.
 */

#pragma once

#include <genode/exception.h>
#include <string>
#include <vector>

namespace Init {

	/* the configuration cannot be used; 'message' says why, in one line */
	struct Config_error : Genode::Exception
	{
		std::string message;
		Config_error(std::string m) : message(std::move(m)) { }
	};

	struct Rom_route
	{
		enum class Kind { FILE, INLINE, REPORT, STATE };

		std::string label;
		Kind        kind;
		std::string path;      /* host file the ROM is read from */
		std::string content;   /* INLINE only */
	};

	/* reports not listed go to '<report_dir>/<label>' */
	struct Report_route
	{
		std::string label;
		std::string path;      /* the service's socket */
		std::string service;   /* name of the serving component */
	};

	/*
	 * A component that ends by anything but exit value 0 is started again
	 * after 'delay_ms', doubled with each restart up to 'max_delay_ms'; a
	 * run of at least 'max_delay_ms' brings the delay back to 'delay_ms'
	 */
	struct Restart_policy
	{
		bool          enabled      = false;
		unsigned long delay_ms     = 1000;
		unsigned long max_delay_ms = 30000;
	};

	/*
	 * A component that ends with exit value 0 is started again
	 * 'interval_ms' after it ended; with 'at_start' false, init starts it
	 * first 'interval_ms' after its own start
	 */
	struct Repeat_policy
	{
		bool          enabled     = false;
		unsigned long interval_ms = 0;
		bool          at_start    = true;
	};

	struct Start
	{
		std::string name;
		std::string binary;          /* host path of the executable */
		std::string root;            /* root directory of the component */
		std::string hosts;           /* host table file, or empty */
		std::string hosts_content;   /* inline host table, written to 'hosts' */
		bool        provides_report = false;
		Restart_policy restart { };
		Repeat_policy  repeat  { };

		std::vector<Rom_route>    roms    { };
		std::vector<Report_route> reports { };

		std::string rom_dir;         /* <state>/rom/<name> */
		std::string report_dir;      /* <state>/report/<name> */
	};

	struct Config
	{
		std::string path;        /* the configuration file */
		std::string config_dir;  /* its directory, base of 'file' routes */
		std::string state_dir;
		std::string bin_dir;

		std::vector<Start> starts { };

		Start const *start(std::string const &name) const
		{
			for (Start const &s : starts) if (s.name == name) return &s;
			return nullptr;
		}

		/* socket at which 'server' serves the sessions of 'client' */
		std::string session_socket(std::string const &server, std::string const &client) const
		{
			return state_dir + "/session/" + server + "/" + client;
		}
	};

	/*
	 * Read and check the configuration at 'path'
	 *
	 * 'state_dir' and 'bin_dir' given on the command line win over the
	 * configuration's attributes.
	 *
	 * \throw Config_error
	 */
	Config read_config(std::string const &path, std::string const &state_dir,
	                   std::string const &bin_dir);
}
