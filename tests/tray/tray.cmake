# The tray controller and options sheet on the offscreen platform.
ov_test(tray_logic_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TrayLogicTest.cpp
    LIBS ov_tray ov_com
    TIMEOUT 120)
