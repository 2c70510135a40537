/*
 * One client's entry of the merged report, prepared when the client submits
 */

#pragma once

#include <genode/string.h>
#include <genode/xml_generator.h>

#include <string>
#include <vector>

namespace Report_merger {

	using Node_name     = Genode::String<64>;
	using Session_label = Genode::String<160>;

	class Report_entry;
}


/*
 * The client may write its shared buffer at any time. The submitted bytes are
 * therefore copied once and checked on that private copy, so the check and
 * what is written cannot disagree, and regenerating the merged report only
 * writes the pieces found here instead of parsing every report again.
 */
class Report_merger::Report_entry
{
	private:

		struct Attribute
		{
			std::string name;     /* whole, as written */
			std::string value;    /* raw, between the quotes */
		};

		bool const        _xml;
		std::string const _client_name;   /* escaped for an attribute value */

		bool                   _present = false;  /* something to list */
		std::string            _text { };         /* xml: private copy, raw: sanitized */
		Node_name              _type { };
		std::vector<Attribute> _attributes { };
		Genode::size_t         _content_off = 0, _content_len = 0;

		void _take_xml(char const *data, Genode::size_t len);
		void _take_raw(char const *data, Genode::size_t len);

		void _client_name_attribute(Genode::Xml_generator &, Node_name const &attribute) const;

	public:

		Report_entry(Session_label const &client_name, bool content_is_xml);

		/* the first 'len' bytes of the client's buffer were submitted */
		void take(char const *data, Genode::size_t len);

		void generate(Node_name const &sub_node, Node_name const &attribute,
		              Genode::Xml_generator &) const;
};
