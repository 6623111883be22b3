# The headless server command, run as its own process.
ov_test(orvella_server_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/OrvellaServerTest.cpp
    LIBS ov_fs
    TIMEOUT 120)
target_compile_definitions(orvella_server_tests PRIVATE OV_VERSION="${PROJECT_VERSION}")
add_dependencies(orvella_server_tests orvella-server)
if(TARGET ov_placeholder)
    add_dependencies(orvella_server_tests ov_placeholder)
endif()

# The Debian package made from this build.
add_test(NAME Package.BuildsLintsAndRuns
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(Package.BuildsLintsAndRuns PROPERTIES TIMEOUT 180)
