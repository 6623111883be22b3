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

# The soak: churn, many streams at once, a stop under load. The CI run takes a couple of
# minutes; configure with -DOV_LONG_TESTS=ON for the long churn (label "long").
ov_test(orvella_soak_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoakTest.cpp
    LIBS ov_fs
    LABELS soak
    TIMEOUT 600)
target_compile_definitions(orvella_soak_tests PRIVATE OV_DATA_DIR="${OV_DATA_DIR}")
add_dependencies(orvella_soak_tests orvella-server)
option(OV_LONG_TESTS "Register the long soak variants" OFF)
if(OV_LONG_TESTS)
    add_test(NAME Soak.LongChurn
             COMMAND orvella_soak_tests --gtest_filter=Soak.ConnectDisconnect*)
    set_tests_properties(Soak.LongChurn PROPERTIES
        ENVIRONMENT ORVELLA_SOAK_CYCLES=3000 LABELS "soak;long" TIMEOUT 3600
        RESOURCE_LOCK desktop)
endif()

# Who may watch, through the real server: the policies against an allowed, a blocked and an
# unknown host beside it, and a host behind a router outside its subnets (own namespaces).
if(TARGET ovdevice)
    add_test(NAME access.real_server
        COMMAND ${CMAKE_CURRENT_LIST_DIR}/access_netns.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(access.real_server PROPERTIES TIMEOUT 300 LABELS "netns"
        RESOURCE_LOCK desktop)
endif()
