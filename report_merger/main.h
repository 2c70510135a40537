/*
 * Report service that publishes the reports of all its clients as one report
 */

#pragma once

#include "report_root.h"

#include <genode/component.h>
#include <genode/reporter.h>
#include <genode/rom.h>

namespace Report_merger { struct Main; }


struct Report_merger::Main : Updateable
{
	Genode::Env &_env;

	Genode::Heap _heap { _env.ram(), _env.rm() };

	/* read once: later changes of the configuration are not followed */
	Genode::Attached_rom_dataspace _config { _env, "config" };

	bool const _keep_closed_sessions =
		_config.xml().attribute_value("keep_closed_sessions", false);

	bool const _content_is_xml =
		_config.xml().attribute_value("content_is_xml", true);

	Report_root _root { _env, _heap, *this, _keep_closed_sessions, _content_is_xml };

	/* an empty name would make the documents malformed */
	Node_name _name(char const *attr, char const *fallback) const
	{
		Node_name const name = _config.xml().attribute_value(attr, Node_name());
		return name.length() > 1 ? name : Node_name(fallback);
	}

	Node_name const _root_node = _name("root_node", "report");

	Genode::Expanding_reporter _reporter { _env, _root_node, _root_node, 4096 };

	void update() override
	{
		Node_name const sub_node  = _name("sub_node", "report");
		Node_name const attribute = _config.xml().attribute_value("attribute", Node_name());

		_reporter.generate([&] (Genode::Xml_generator &xml) {
			_root.generate(sub_node, attribute, xml); });
	}

	Main(Genode::Env &env) : _env(env)
	{
		_env.parent().announce(_env.ep().manage(_root));

		/* the report exists before the first client connects */
		update();
	}
};
