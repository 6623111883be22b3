ov_test(http_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandleRequestTest.cpp ${CMAKE_CURRENT_LIST_DIR}/RateRuleTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/CHTTPServerTest.cpp
    LIBS ov_http)
target_compile_definitions(http_tests PRIVATE OV_DATA_DIR="${OV_DATA_DIR}")
