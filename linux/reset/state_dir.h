/*
 * The gateway's state directory as the reset sees it: the agent's reports
 * taken out of it, and all of it removed
 *
 * The directory belongs to the gateway's unprivileged user while this runs
 * as root: no link in it is followed.
 */
#pragma once

#include <genode/exception.h>

#include <optional>
#include <string>

namespace Reset {

	struct State_dir_error : Genode::Exception
	{
		std::string const message;
		State_dir_error(std::string const &message) : message(message) { }
	};

	class State_dir
	{
		private:

			std::string const _path;

		public:

			/* a report larger than this is no request of the agent's */
			static constexpr size_t MAX_REPORT = 4096;

			State_dir(std::string const &path) : _path(path) { }

			std::string const &path() const { return _path; }

			/*
			 * The text of the report 'label' of 'component', removed from the
			 * directory; nullopt if there is none. A report that is no regular
			 * file (an empty folder goes too) or too large yields an empty text.
			 *
			 * \throw State_dir_error  it exists but cannot be read or removed
			 */
			std::optional<std::string> take_report(char const *component, char const *label);

			/*
			 * Remove everything in the directory, the directory itself stays
			 *
			 * \throw State_dir_error
			 */
			void wipe();
	};
}
