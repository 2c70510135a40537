/*
 * Change signals of ROM files
 *
 * A watched file is signalled when it is written, created, replaced by
 * a rename, or removed. The directory is watched rather than the file, so
 * files that appear later or are replaced atomically are seen. While the
 * directory itself is missing, the nearest existing ancestor is watched.
 * A file that is a symbolic link is also watched where its target lives,
 * so changes of the target are seen too.
 */
#pragma once

#include <map>
#include <string>
#include <vector>
#include <genode/signal.h>

namespace Platform::Run {

	class Inotify
	{
		public:

			struct Watch
			{
				std::string                       path;      /* host file */
				Genode::Signal_context_capability sigh { };
				/* watched directories and the name awaited in each */
				struct Armed { int wd; std::string awaited; };
				std::vector<Armed>                armed { };
			};

		private:

			int                          _fd;
			std::multimap<int, Watch *>  _watches { };

			void _arm(Watch &, std::string const &path);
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
