ov_test(audio_source_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioSourceTest.cpp
    LIBS ov_pipeline ov_platform
    TIMEOUT 180)
# Starts its own PipeWire; skipped where PipeWire is not installed.
ov_test(audio_pipewire_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioPipeWireTest.cpp
    LIBS ov_pipeline ov_platform
    TIMEOUT 180)
# The pacing rule alone, on an injected clock.
ov_test(audio_pacer_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioPacerTest.cpp
    LIBS ov_pipeline ov_platform)
