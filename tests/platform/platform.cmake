ov_test(platform_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SyncTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SysInfoTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/DebugOutputTest.cpp
    LIBS ov_sync ov_sysinfo ov_platform ov_fs)
