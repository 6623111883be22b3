# The media manager on the real capture, encoders and muxer.
ov_test(manager_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CMediaManagerTest.cpp
    LIBS ov_pipeline ov_encoding
    TIMEOUT 180)
target_compile_definitions(manager_tests PRIVATE OV_DATA_DIR="${OV_DATA_DIR}")
if(TARGET ov_placeholder)
    add_dependencies(manager_tests ov_placeholder)
endif()
