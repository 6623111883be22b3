ov_test(avc_codec_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CAVCCodecTest.cpp
    LIBS ov_encoding ov_config ov_platform
    TIMEOUT 180)
# The placeholder picture must exist in the build tree's data folder.
if(TARGET ov_placeholder)
    add_dependencies(avc_codec_tests ov_placeholder)
endif()
ov_test(avc_skip_picture_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CAVCSkipPictureTest.cpp
    LIBS ov_encoding)
