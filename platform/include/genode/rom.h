/*
 * ROM sessions
 *
 * A ROM is a read-only document opened by label. 'update' fetches its
 * newest version; until then the content seen stays the same. Content
 * that is not well-formed XML reads as '<empty/>'.
 */
#pragma once

#include <memory>
#include <string>
#include <genode/component.h>
#include <genode/xml_node.h>

namespace Platform { struct Rom_module; }

namespace Genode {

	class Attached_rom_dataspace
	{
		private:

			std::unique_ptr<Platform::Rom_module> _module;
			std::string                           _content { };
			bool                                  _valid = false;

		public:

			/* a refused session logs an error and throws Service_denied */
			Attached_rom_dataspace(Env &env, char const *label);

			template <size_t N>
			Attached_rom_dataspace(Env &env, String<N> const &label)
			: Attached_rom_dataspace(env, label.string()) { }

			~Attached_rom_dataspace();

			Attached_rom_dataspace(Attached_rom_dataspace const &) = delete;
			Attached_rom_dataspace &operator = (Attached_rom_dataspace const &) = delete;

			void update();

			/* true when the ROM holds content (a file that exists and is not empty) */
			bool valid() const { return _valid; }

			void sigh(Signal_context_capability sigh);

			/* the content as XML, '<empty/>' when there is none or it is malformed */
			Xml_node xml() const;

			template <typename T>
			T *local_addr() const { return _valid ? (T *)_content.data() : nullptr; }

			size_t size() const { return _valid ? _content.size() : 0; }
	};
}
