/*
 * init's status document: what runs, as a file other components may read
 *
 *   <init>
 *     <component name="agent" binary="cloud_agent" state="running" pid="812" restarts="1"/>
 *     <component name="identity" binary="soft_identity" state="exited" exit="0" restarts="0"/>
 *     <component name="depot" binary="depot" state="killed" signal="9" restarts="2"/>
 *   </init>
 *
 * Written atomically to '<state>/init/status' whenever a component starts or
 * ends and whenever a restart is decided, so a reader sees each restart
 * count before the new process.
 */

#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace Init {

	struct Status_entry
	{
		std::string name;
		std::string binary;       /* file name of the executable */
		bool        running;
		pid_t       pid;          /* of the running process */
		int         wait_status;  /* of the last run, from waitpid; -1: none yet */
		unsigned    restarts;
	};

	class Status_file
	{
		private:

			std::string const _path;
			bool              _failed = false;   /* the failure is logged once */

		public:

			static std::string path_in(std::string const &state_dir) {
				return state_dir + "/init/status"; }

			Status_file(std::string const &state_dir) : _path(path_in(state_dir)) { }

			static std::string document(std::vector<Status_entry> const &);

			/* replace the file; a failure is logged once, not raised */
			void write(std::vector<Status_entry> const &);
	};
}
