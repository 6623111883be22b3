# The sound hub: forms, sharing and silence; the tone case uses the test bed's sound server.
ov_test(sound_hub_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoundHubTest.cpp
    LIBS ov_pipeline ov_encoding ov_platform
    TIMEOUT 240)
