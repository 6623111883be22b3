ov_test(capture_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CVideoSourceTest.cpp
    LIBS ov_pipeline ov_config ov_x11
    TIMEOUT 120)
ov_test(shared_capture_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SharedCaptureTest.cpp
    LIBS ov_pipeline ov_config ov_x11 ov_capture
    TIMEOUT 180)
