# The screen-portion selector: its arithmetic, and the real frame under Xvfb with openbox.
ov_test(selector_geometry_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SelectorGeometryTest.cpp
    LIBS ov_selector)

# The frame on the shared display with openbox, xdotool, GTK and xterm windows.
ov_test(selector_desktop_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SelectorDesktopTest.cpp
    TIMEOUT 180)
target_compile_definitions(selector_desktop_tests PRIVATE
    OV_BIN_DIR="${OV_BIN_DIR}" OV_DATA_DIR="${OV_DATA_DIR}" OV_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
add_dependencies(selector_desktop_tests selector-harness)

# The same frame without a window manager (it then moves and sizes itself).
ov_test(selector_nowm_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SelectorNoWmTest.cpp
    TIMEOUT 120)
target_compile_definitions(selector_nowm_tests PRIVATE
    OV_BIN_DIR="${OV_BIN_DIR}" OV_DATA_DIR="${OV_DATA_DIR}" OV_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
add_dependencies(selector_nowm_tests selector-harness)
