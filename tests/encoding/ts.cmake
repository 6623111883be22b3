ov_test(ts_muxer_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CTSMuxerTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CTSMuxerStreamTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/CTSMuxerClockTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CTSMuxerFormsTest.cpp
    LIBS ov_encoding ov_platform
    TIMEOUT 180)
