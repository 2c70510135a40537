/*
 * Temporary directory removed with all its content on destruction
 */

#pragma once

#include <string>

namespace Gw_test { class Temp_dir; }

class Gw_test::Temp_dir
{
	private:

		std::string _path;

	public:

		/**
		 * \param prefix  leading part of the directory name, e.g. "mqtt"
		 *
		 * The directory is created below $TMPDIR (or /tmp). Setting
		 * GW_KEEP_TEST_DIRS in the environment keeps it for inspection.
		 */
		explicit Temp_dir(std::string const &prefix = "gw_test");
		~Temp_dir();

		Temp_dir(Temp_dir const &) = delete;
		Temp_dir &operator = (Temp_dir const &) = delete;

		std::string const &path() const { return _path; }

		/* path of an entry inside the directory */
		std::string operator / (std::string const &name) const { return _path + "/" + name; }
};
