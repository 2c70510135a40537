# Depot installer, deploy file and system control of the agent, and their
# tests. Included by agent/CMakeLists.txt.

add_library(agent_management STATIC
	${CMAKE_CURRENT_LIST_DIR}/main/depot_installer.cc
	${CMAKE_CURRENT_LIST_DIR}/main/deploy_file.cc
	${CMAKE_CURRENT_LIST_DIR}/main/system.cc)
target_include_directories(agent_management PUBLIC ${CMAKE_CURRENT_LIST_DIR}/main)
target_link_libraries(agent_management PUBLIC platform_core cloudlink)

if (BUILD_TESTING)
	set(_mgmt_test ${CMAKE_CURRENT_LIST_DIR}/test/management)

	gw_add_test(management_test
		SOURCES ${_mgmt_test}/depot_installer_test.cc
		        ${_mgmt_test}/deploy_file_test.cc
		        ${_mgmt_test}/system_test.cc
		LIBS    agent_management)

	# the agent's handlers that drive them (agent_main is defined by the includer)
	gw_add_test(agent_management_test
		SOURCES ${_mgmt_test}/agent_test.cc
		LIBS    agent_main)
endif()
