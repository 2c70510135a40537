/*
 * The deploy file: base ROM plus the desired start entries, as report
 */

#include <string>

#include "deploy_file.h"

using namespace Management;


namespace {

	/* attribute values pass unchanged, they are valid attribute text already */
	void copy_attributes(Genode::Xml_node const &from, Genode::Xml_generator &xml)
	{
		from.for_each_attribute([&] (Genode::Xml_attribute const &attr) {
			attr.with_raw_value([&] (char const *value, Genode::size_t len) {
				std::string const text(value, len);
				xml.insert_attribute(attr.name().string(), text.c_str());
			});
		});
	}
}


void Deploy_file::_copy_base(Genode::Xml_generator &xml) const
{
	Genode::Xml_node const base = _rom.xml();

	copy_attributes(base, xml);

	/* start nodes of the base are replaced by the desired ones */
	base.for_each_sub_node([&] (Genode::Xml_node const &node) {
		if (node.has_type("start"))
			return;

		xml.node(node.type().string(), [&] {
			copy_attributes(node, xml);
			node.with_raw_content([&] (char const *content, Genode::size_t len) {
				if (len)
					xml.append(content, len); });
		});
	});
}


void Deploy_file::write_start_node(Genode::Xml_generator &xml, Slice const &slice)
{
	xml.attribute("name",    slice.name);
	xml.attribute("pkg",     slice.pkg);
	xml.attribute("version", slice.version);
}
