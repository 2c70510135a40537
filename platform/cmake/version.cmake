# The project version and the git revision the build is made from, taken
# when CMake configures. Outside a git checkout (a source tarball) the
# revision is "unknown" unless GW_GIT_REVISION is given.

include_guard(GLOBAL)

set(GW_GIT_REVISION "" CACHE STRING "git revision to report when the source is no git checkout")

set(_gw_revision "${GW_GIT_REVISION}")
if (NOT _gw_revision)
	find_package(Git QUIET)
	if (GIT_FOUND)
		execute_process(
			COMMAND ${GIT_EXECUTABLE} describe --always --dirty --abbrev=12
			WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
			OUTPUT_VARIABLE _gw_revision OUTPUT_STRIP_TRAILING_WHITESPACE
			RESULT_VARIABLE _gw_git_result ERROR_QUIET)
		if (NOT _gw_git_result EQUAL 0)
			set(_gw_revision "")
		endif()
	endif()
endif()
if (NOT _gw_revision)
	set(_gw_revision "unknown")
endif()
set(GW_REVISION "${_gw_revision}")
