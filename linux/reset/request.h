/*
 * What the agent's 'system' and 'format_disk' reports ask of the machine
 */
#pragma once

#include <optional>
#include <string>

namespace Reset {

	enum class Request { NONE, REBOOT, FACTORY_RESET };

	/*
	 * The request of the two reports' texts; a missing report is nullopt.
	 * Only a well-formed '<system state="reset"/>' asks for anything; a
	 * factory reset needs '<mkfs enabled="yes"/>' beside it.
	 */
	Request request(std::optional<std::string> const &system,
	                std::optional<std::string> const &format_disk);

	char const *name(Request);
}
