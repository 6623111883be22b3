# The UPnP device host. The pure parts run anywhere; everything that touches the network
# runs inside a private network namespace (scripts/netns-test), never in the machine's own.
ov_test(upnp_core_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp/UpnpCoreTest.cpp
    LIBS ov_upnp)
ov_test(upnp_renderer_control_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp/RendererControlTest.cpp
    LIBS ov_upnp)

pkg_check_modules(OV_TEST_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
add_library(ov_upnp_test_tools STATIC ${CMAKE_CURRENT_LIST_DIR}/upnp/UpnpTestTools.cpp)
target_include_directories(ov_upnp_test_tools PUBLIC ${CMAKE_CURRENT_LIST_DIR}/upnp ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(ov_upnp_test_tools PUBLIC PkgConfig::OV_TEST_PUGIXML Threads::Threads)

add_executable(upnp_host_tests ${CMAKE_CURRENT_LIST_DIR}/upnp/UpnpHostTest.cpp)
target_include_directories(upnp_host_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(upnp_host_tests PRIVATE ov_upnp ov_upnp_test_tools ov_com ov_sync
    GTest::gtest GTest::gtest_main Threads::Threads)
# One namespace per group; each group starts and stops the host several times.
foreach(group Publishes AnswersSearches Action OutArguments BadRequests Subscriber Withdrawal
              OneDevice Refuses ShutdownOnTheApartment Attack)
    add_test(NAME upnp.host.${group}
        COMMAND ${CMAKE_SOURCE_DIR}/scripts/netns-test $<TARGET_FILE:upnp_host_tests>
                --gtest_filter=UpnpHost.${group}*)
    set_tests_properties(upnp.host.${group} PROPERTIES TIMEOUT 120 LABELS "netns"
        ENVIRONMENT "${OV_TSAN_ENV}")
endforeach()
