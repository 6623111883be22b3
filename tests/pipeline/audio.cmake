ov_test(audio_source_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioSourceTest.cpp
    LIBS ov_pipeline ov_platform
    TIMEOUT 180)
