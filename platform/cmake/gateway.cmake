# CMake functions for components and component tests.
#
#   gw_add_component(<exe> SOURCES ... [LIBS ...])
#     Executable in build/bin on the run back end. It exports its symbols so
#     that plug-ins and shared libraries resolve framework symbols against it.
#     Object libraries listed in the global property GW_RUN_EXTENSIONS (e.g.
#     cross-process sessions) are linked into every component.
#
#   gw_add_test(<name> SOURCES ... [LIBS ...])
#     GoogleTest executable on the test back end, registered with CTest.

include_guard(GLOBAL)

function(gw_add_component name)
	cmake_parse_arguments(GW "" "" "SOURCES;LIBS" ${ARGN})
	add_executable(${name} ${GW_SOURCES})
	get_property(extensions GLOBAL PROPERTY GW_RUN_EXTENSIONS)
	target_sources(${name} PRIVATE
		$<TARGET_OBJECTS:platform_core_obj> $<TARGET_OBJECTS:platform_run_obj>)
	set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
	# linking an object library adds its objects
	target_link_libraries(${name} PRIVATE ${GW_LIBS} platform_core ${extensions})
endfunction()

function(gw_add_test name)
	cmake_parse_arguments(GW "" "" "SOURCES;LIBS" ${ARGN})
	add_executable(${name} ${GW_SOURCES})
	target_sources(${name} PRIVATE
		$<TARGET_OBJECTS:platform_core_obj> $<TARGET_OBJECTS:platform_test_obj>)
	set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
	target_link_libraries(${name} PRIVATE ${GW_LIBS} platform_test GTest::gtest_main)
	add_test(NAME ${name} COMMAND ${name})
	set_tests_properties(${name} PROPERTIES TIMEOUT 300
		ENVIRONMENT "GW_BIN_DIR=${CMAKE_BINARY_DIR}/bin;GW_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

#   gw_add_python_test(<name> SCRIPT <file> [ARGS ...] TIMEOUT <s> [LABELS ...])
#     Test script run by Debian's python3 with the build's programs; exit
#     status 77 is a skip.
function(gw_add_python_test name)
	cmake_parse_arguments(GW "" "SCRIPT;TIMEOUT" "ARGS;LABELS" ${ARGN})
	add_test(NAME ${name} COMMAND /usr/bin/python3 ${GW_SCRIPT} ${GW_ARGS})
	set_tests_properties(${name} PROPERTIES
		SKIP_RETURN_CODE 77
		TIMEOUT ${GW_TIMEOUT}
		ENVIRONMENT "GW_BIN_DIR=${CMAKE_BINARY_DIR}/bin;GW_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
	if (GW_LABELS)
		set_tests_properties(${name} PROPERTIES LABELS "${GW_LABELS}")
	endif()
endfunction()
