ov_test(frame_queue_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameQueueTest.cpp
    LIBS ov_pipeline ov_platform
    TIMEOUT 60)
