/*
 * The lines gateway_check prints: one per check, a hint under each failure
 */

#pragma once

#include <string>

namespace Gateway_check {

	class Report
	{
		private:

			unsigned _failed   = 0;
			unsigned _warnings = 0;

			void _line(char const *mark, std::string const &what, std::string const &hint);

		public:

			/* 'what' starts with the name of the check: "clock: ..." */
			void pass(std::string const &what);
			void warn(std::string const &what, std::string const &hint);
			void fail(std::string const &what, std::string const &hint);

			/* a check that cannot run because an earlier one failed */
			void skip(std::string const &what, std::string const &why);

			unsigned failed()   const { return _failed; }
			unsigned warnings() const { return _warnings; }
	};
}
