# orvella-server on a headless Wayland desktop with the ScreenCast portal (scripts/wayland-bed):
# the wlroots path (sway) and the GNOME path (mutter), each in a private PID namespace.
if(TARGET orvella-server)
    add_executable(wayland_server_tests ${CMAKE_CURRENT_LIST_DIR}/portal/WaylandServerTest.cpp)
    target_include_directories(wayland_server_tests PRIVATE ${CMAKE_SOURCE_DIR}
                                                            ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(wayland_server_tests PRIVATE ov_fs GTest::gtest GTest::gtest_main
                                                       Threads::Threads)
    add_dependencies(wayland_server_tests orvella-server)
    if(TARGET ov_placeholder)
        add_dependencies(wayland_server_tests ov_placeholder)
    endif()
    foreach(bed wlroots gnome)
        set(flag "")
        if(bed STREQUAL "gnome")
            set(flag "--gnome")
        endif()
        add_test(NAME wayland.${bed}
            COMMAND ${CMAKE_SOURCE_DIR}/scripts/wayland-bed ${flag} --
                    $<TARGET_FILE:wayland_server_tests>)
        set_tests_properties(wayland.${bed} PROPERTIES TIMEOUT 300 LABELS "wayland"
            RESOURCE_LOCK desktop ENVIRONMENT "${OV_TSAN_ENV}")
    endforeach()
endif()
# The pointer from a compositor's cursor metadata, read against crafted blocks.
ov_test(portal_cursor_meta_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal/CursorMetaTest.cpp
    LIBS ov_portal)
ov_test(portal_picture_pool_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal/PicturePoolTest.cpp
    LIBS ov_portal)
ov_test(portal_restore_token_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal/RestoreTokenFileTest.cpp
    LIBS ov_portal)
# The portal session against a portal that never answers, on the test bed's session bus.
ov_test(portal_session_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal/PortalSessionTest.cpp
    LIBS ov_portal)
