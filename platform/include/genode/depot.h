/*
 * Path elements of depot archives
 *
 * An archive path is "user/type/name[/version]", with the type "pkg",
 * "raw", "src" or "image".
 */
#pragma once

#include <genode/string.h>
#include <genode/exception.h>

namespace Depot {

	using Genode::size_t;

	struct Archive
	{
		using Path    = Genode::String<100>;
		using User    = Genode::String<64>;
		using Name    = Genode::String<80>;
		using Version = Genode::String<40>;

		enum Type { PKG, RAW, SRC, IMAGE };

		struct Unknown_archive_type : Genode::Exception { };

		/* element 'idx' (0-based) of the path, empty if it has fewer */
		template <typename STRING>
		static STRING path_element(Path const &path, unsigned idx)
		{
			char const *s = path.string();
			for (unsigned i = 0; i < idx; i++) {
				while (*s && *s != '/') s++;
				if (!*s) return STRING();
				s++;
			}
			size_t len = 0;
			while (s[len] && s[len] != '/') len++;
			return STRING(Genode::Cstring(s, len));
		}

		static User    user   (Path const &path) { return path_element<User>(path, 0); }
		static Name    name   (Path const &path) { return path_element<Name>(path, 2); }
		static Version version(Path const &path) { return path_element<Version>(path, 3); }

		/* throws Unknown_archive_type for any other element 1 */
		static Type type(Path const &path)
		{
			auto const t = path_element<Genode::String<8>>(path, 1);
			if (t == "pkg")   return PKG;
			if (t == "raw")   return RAW;
			if (t == "src")   return SRC;
			if (t == "image") return IMAGE;
			throw Unknown_archive_type();
		}
	};
}
