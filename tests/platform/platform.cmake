ov_test(platform_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SyncTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SysInfoTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/DebugOutputTest.cpp
    LIBS ov_sync ov_sysinfo ov_platform ov_fs)
# The X11 connections and capture back end against the test display.
ov_test(x11_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11/X11CaptureBackendTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/x11/X11ConnectionTest.cpp
    LIBS ov_x11)
