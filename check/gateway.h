/*
 * What gateway_check learns of the gateway from its system configuration
 */

#pragma once

#include <string>

#include <config.h>

#include "report.h"

namespace Gateway_check {

	/* the identity generator that writes the agent's key and certificate */
	struct Generator
	{
		enum class Kind { NONE, SOFT, TPM } kind = Kind::NONE;

		/* paths inside the agent's root, as the generator's configuration names them */
		std::string private_key { }, certificate { }, identity { };
	};

	struct Gateway
	{
		Init::Config config { };
		Init::Start  agent  { };
		Generator    generator { };

		/* from 'agent_config', empty when missing */
		std::string hub_host { }, id_scope { };

		/* the registration ID of the 'identity' ROM, empty when not valid */
		std::string registration_id { };

		/* host path of a path of the agent's file system */
		std::string host_path(std::string const &path) const { return agent.root + path; }
	};

	/*
	 * Reads the system configuration as init does and finds the agent in it
	 *
	 * Prints the line of the configuration; false when it cannot be used.
	 */
	bool read_gateway(Report &, Gateway &, std::string const &path,
	                  std::string const &state_dir, std::string const &bin_dir);

	/*
	 * The content of the agent's ROM 'label' as the agent would read it;
	 * 'where' names its file, or says why there is no content (false).
	 */
	bool rom_content(Gateway const &, std::string const &label,
	                 std::string &content, std::string &where);

	/* the line of 'agent_config': fills 'hub_host' and 'id_scope' */
	void check_agent_config(Report &, Gateway &);
}
