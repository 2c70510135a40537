/*
 * What the agent's 'system' and 'format_disk' reports ask of the machine
 */

#include "request.h"

#include <genode/xml_node.h>

namespace {

	// True only for a well-formed node of this type whose attribute has exactly this value. The
	// attribute's presence is checked before it is read, because nothing but a syntax error is
	// caught here.
	bool is(std::optional<std::string> const &text, char const *type,
	        char const *attribute, char const *value)
	{
		if (!text) return false;
		try {
			Genode::Xml_node const node(text->c_str(), text->size());
			return node.has_type(type) && node.has_attribute(attribute)
			    && node.attribute(attribute).has_value(value);
		}
		catch (Genode::Xml_node::Invalid_syntax const &) { return false; }
	}
}


Reset::Request Reset::request(std::optional<std::string> const &system,
                              std::optional<std::string> const &format_disk)
{
	if (!is(system, "system", "state", "reset")) return Request::NONE;
	// Anything but a valid mkfs node, be it missing, malformed or 'enabled="no"', leaves it at the
	// reboot, which keeps the state.
	return is(format_disk, "mkfs", "enabled", "yes") ? Request::FACTORY_RESET : Request::REBOOT;
}


char const *Reset::name(Request r)
{
	switch (r) {
	case Request::NONE:          return "none";
	case Request::REBOOT:        return "reboot";
	case Request::FACTORY_RESET: return "factory reset";
	}
	return "?";
}
