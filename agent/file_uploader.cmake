# The file uploader (log upload to the hub's blob storage) and its tests.
# Included by agent/CMakeLists.txt.

add_library(agent_file_uploader STATIC
	${CMAKE_CURRENT_LIST_DIR}/main/curl_library.cc
	${CMAKE_CURRENT_LIST_DIR}/main/curl_multi.cc
	${CMAKE_CURRENT_LIST_DIR}/main/file_uploader.cc)
target_include_directories(agent_file_uploader PUBLIC ${CMAKE_CURRENT_LIST_DIR}/main)

# libcurl is mapped at run time (main/curl_library.h): its headers, not its library
target_include_directories(agent_file_uploader PUBLIC
	$<TARGET_PROPERTY:PkgConfig::CURL,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(agent_file_uploader PUBLIC
	platform_core cloudlink PkgConfig::LIBCRYPTO ${CMAKE_DL_LIBS})

if (BUILD_TESTING)
	set(_fu_test ${CMAKE_CURRENT_LIST_DIR}/test/file_uploader)

	# the HTTPS peer and fixture shared by both tests
	add_library(agent_file_uploader_test_support STATIC
		${_fu_test}/hub_peer.cc)
	target_compile_definitions(agent_file_uploader_test_support PUBLIC
		HUB_SERVER_SCRIPT="${_fu_test}/hub_server.py")
	target_include_directories(agent_file_uploader_test_support PUBLIC ${_fu_test})
	target_link_libraries(agent_file_uploader_test_support PUBLIC
		gw_test_support GTest::gtest PkgConfig::CURL cloudlink)

	# Cloudlink::timestamp lives with the agent's sources
	gw_add_test(file_uploader_test
		SOURCES ${_fu_test}/file_uploader_test.cc
		        ${CMAKE_CURRENT_LIST_DIR}/main/timestamp.cc
		        ${CMAKE_CURRENT_LIST_DIR}/test/support/fixed_time.cc
		LIBS    agent_file_uploader agent_file_uploader_test_support)
	# blob names at a time of the test's choosing (test/support/fixed_time.h)
	target_include_directories(file_uploader_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/test/support)
	target_link_options(file_uploader_test PRIVATE "LINKER:--wrap=time")

	# the upload's send buffer over a link that slows down
	gw_add_test(file_uploader_send_buffer_test
		SOURCES ${_fu_test}/file_uploader_send_buffer_test.cc
		        ${CMAKE_CURRENT_LIST_DIR}/main/timestamp.cc
		LIBS    agent_file_uploader agent_file_uploader_test_support)

	gw_add_test(file_uploader_memory_test
		SOURCES ${_fu_test}/file_uploader_memory_test.cc
		        ${CMAKE_CURRENT_LIST_DIR}/main/timestamp.cc
		LIBS    agent_file_uploader agent_file_uploader_test_support)
endif()
