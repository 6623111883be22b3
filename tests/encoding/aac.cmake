ov_test(aac_codec_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CAACCodecTest.cpp
    LIBS ov_encoding ov_platform
    TIMEOUT 180)
