ov_test(capture_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CVideoSourceTest.cpp
    LIBS ov_pipeline ov_config ov_x11
    TIMEOUT 120)
