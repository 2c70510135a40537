/*
 * Change signals of ROM files
 *
 * A watched file is signalled when it is written, created, replaced by
 * a rename, or removed. The directory is watched rather than the file, so
 * files that appear later or are replaced atomically are seen. While the
 * directory itself is missing, the nearest existing ancestor is watched.
 */
#pragma once

#include <map>
#include <string>
#include <genode/signal.h>

namespace Platform::Run {

	class Inotify
	{
		public:

			struct Watch
			{
				std::string                       path;      /* host file */
				Genode::Signal_context_capability sigh { };
				int                               wd = -1;
				std::string                       awaited { };   /* name in the watched dir */
			};

		private:

			int                          _fd;
			std::multimap<int, Watch *>  _watches { };

			void _arm(Watch &);
			void _disarm(Watch &);

		public:

			Inotify();
			~Inotify();

			int fd() const { return _fd; }

			void add(Watch &);
			void remove(Watch &);

			/* reads pending events and submits the signals of affected watches */
			void handle_events();
	};
}
