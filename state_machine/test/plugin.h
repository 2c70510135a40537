/*
 * A plug-in loaded from its shared object, as the state-machine host does
 */

#pragma once

#include <dlfcn.h>
#include <stdexcept>
#include <string>

namespace State_machine_test { class Plugin; }


class State_machine_test::Plugin
{
	private:

		void *_handle;

		/* unresolved framework symbols show up here, not at first use */
		static void *_open(char const *path)
		{
			void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
			if (!handle)
				throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
			return handle;
		}

	public:

		Plugin(char const *path) : _handle(_open(path)) { }

		~Plugin() { dlclose(_handle); }

		Plugin(Plugin const &) = delete;
		Plugin &operator = (Plugin const &) = delete;

		/* calls the plug-in's entry point, returns its factory */
		template <typename FACTORY>
		FACTORY &factory(char const *entry) const
		{
			using Entry = FACTORY *(*)();

			Entry const fn = reinterpret_cast<Entry>(dlsym(_handle, entry));
			if (!fn)
				throw std::runtime_error(std::string("missing entry point ") + entry);

			return *fn();
		}
};
