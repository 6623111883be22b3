ov_test(http_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandleRequestTest.cpp ${CMAKE_CURRENT_LIST_DIR}/RateRuleTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/CHTTPServerTest.cpp
    LIBS ov_http)
target_compile_definitions(http_tests PRIVATE OV_DATA_DIR="${OV_DATA_DIR}")

# The real pipeline end to end; needs the X display and the PulseAudio null sink.
ov_test(http_live_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/LiveStreamTest.cpp
    LIBS ov_http
    TIMEOUT 180)
target_compile_definitions(http_live_tests PRIVATE OV_DATA_DIR="${OV_DATA_DIR}")
if(TARGET ov_placeholder)
    add_dependencies(http_live_tests ov_placeholder)
endif()
target_link_libraries(http_live_tests PRIVATE X11)

# The sound item end to end: the server's sound hub on the PulseAudio null sink, each form
# decoded by ffmpeg.
ov_test(http_sound_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoundStreamTest.cpp
    LIBS ov_http
    TIMEOUT 120)
target_compile_definitions(http_sound_tests PRIVATE OV_DATA_DIR="${OV_DATA_DIR}")
