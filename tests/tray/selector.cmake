# The screen-portion selector: its arithmetic, and the real frame under Xvfb with openbox.
ov_test(selector_geometry_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SelectorGeometryTest.cpp
    LIBS ov_selector)
