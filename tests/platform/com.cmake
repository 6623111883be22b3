ov_test(com_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/com/ComCoreTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/com/ThreadApartmentTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/com/ClassRegistryTest.cpp
    LIBS ov_com)
