ov_test(ts_rewriter_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TsRewriterTest.cpp
    LIBS ov_pipeline
    TIMEOUT 60)
