/*
 * The deploy file: base ROM plus the desired start entries, as report
 */

#pragma once

#include <genode/component.h>
#include <genode/reporter.h>
#include <genode/rom.h>
#include <genode/string.h>
#include <genode/xml_generator.h>

#include <cloudlink/json.h>

#include <string>
#include <vector>

namespace Management {

	struct Slice;
	class  Deploy_file;

	/*
	 * Call 'fn(Slice const &)' for each well-formed start entry under
	 * 'desired'/'key'/"deploy"
	 *
	 * Nothing happens if 'key' or its "deploy" member is absent. A malformed
	 * entry is warned about with its index and skipped.
	 *
	 * \throw JSON::Exception  "deploy" is not an array
	 */
	template <typename FN>
	void for_each_start_entry(JSON::Object const &desired, char const *key, FN const &fn);
}


/*
 * One start entry of the deployment
 */
struct Management::Slice
{
	using Name    = Genode::String<100>;
	using Pkg     = Genode::String<100>;
	using Version = Genode::String<64>;

	Name    name;
	Pkg     pkg;
	Version version;

	/* \throw JSON::Exception  element is no well-formed start entry */
	static Slice from_json(JSON::Object const &element)
	{
		JSON::Object const start = element.get("start");
		Name    const name    = start.string_value<100>("name");
		Pkg     const pkg     = start.string_value<100>("pkg");
		Version const version = start.string_value<64>("version", "0");
		return Slice { name, pkg, version };
	}
};


template <typename FN>
void Management::for_each_start_entry(JSON::Object const &desired, char const *key, FN const &fn)
{
	if (!desired.has(key))
		return;

	JSON::Object const entries = desired.get(key);
	if (!entries.has("deploy"))
		return;

	JSON::Object const deploy = entries.get("deploy");
	deploy.expect(json_type_array);

	unsigned const count = deploy.length();
	for (unsigned index = 0; index < count; index++) {
		Slice slice { };
		try { slice = Slice::from_json(deploy.at(index)); }
		catch (JSON::Exception const &) {
			Genode::warning("ignoring malformed \"start\" entry (index ", index, ")");
			continue;
		}
		fn(slice);
	}
}


class Management::Deploy_file
{
	private:

		char const *_name;

		Genode::Attached_rom_dataspace _rom;
		Genode::Expanding_reporter     _reporter;

		/*
		 * The report as it is now, where the configuration routes it back
		 * (a downstream component may have deleted it). Until it has shown
		 * content, it counts as not routed, and the document last written
		 * stands for what is there.
		 */
		Genode::Attached_rom_dataspace _written;
		bool                           _routed_back { false };
		std::string                    _last_written { };

		/* the base document without its start nodes */
		void _copy_base(Genode::Xml_generator &) const;

		void _look_at_written()
		{
			_written.update();
			if (_written.valid())
				_routed_back = true;
		}

		/* the document as the reporter submits it, line feed included */
		template <typename FN>
		std::string _document(FN const &fn) const
		{
			std::vector<char> buffer(4096);
			for (;;) {
				try {
					Genode::Xml_generator xml(buffer.data(), buffer.size(), "config",
						[&] (Genode::Xml_generator &xml) { _copy_base(xml); fn(xml); });
					return std::string(buffer.data(), xml.used()) + '\n';
				}
				catch (Genode::Xml_generator::Buffer_exceeded const &) {
					buffer.resize(buffer.size()*2); }
			}
		}

	public:

		using Written_label = Genode::String<128>;

		Deploy_file(Genode::Env &env, char const *name)
		:
			_name(name), _rom(env, name), _reporter(env, "config", name, 4096),
			_written(env, Written_label(name, "_report").string())
		{ }

		char const *name() const { return _name; }

		/* fetch the newest base document */
		void update() { _rom.update(); }

		/*
		 * Generate the document: the base without its start nodes, then
		 * what 'fn(Genode::Xml_generator &)' adds
		 *
		 * 'fn' may be called more than once, when the report grows.
		 */
		template <typename FN>
		void write(FN const &fn)
		{
			_reporter.generate([&] (Genode::Xml_generator &xml) {
				_copy_base(xml);
				fn(xml);
			});
			_last_written = _document(fn);
			_look_at_written();
		}

		/*
		 * Whether the report holds what 'write(fn)' would publish now
		 *
		 * A report routed back that is missing, empty or different does not.
		 */
		template <typename FN>
		bool holds(FN const &fn)
		{
			_look_at_written();
			std::string const document = _document(fn);

			if (!_written.valid())
				return !_routed_back && document == _last_written;

			return document.size() == _written.size()
			    && !document.compare(0, document.size(),
			                         _written.local_addr<char const>(), _written.size());
		}

		static void write_start_node(Genode::Xml_generator &, Slice const &);
};
