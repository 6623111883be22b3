ov_test(config_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CConfigTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ConfigFileTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/AccessPolicyTest.cpp
    LIBS ov_config)
target_compile_definitions(config_tests PRIVATE OV_DATA_DIR="${OV_DATA_DIR}")
