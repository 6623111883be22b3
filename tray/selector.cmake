# The screen-portion selector (the floating frame) and a small program that runs it alone.
find_package(Qt6 REQUIRED COMPONENTS Svg)
add_library(ov_selector STATIC
    ${CMAKE_CURRENT_LIST_DIR}/CSharedWindowDlg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SelectorGeometry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/selector.qrc)
target_include_directories(ov_selector PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ov_selector PUBLIC ov_config Qt6::Widgets PRIVATE Qt6::Svg ov_x11 ov_atspi)

# selector-harness: the settings object and the frame in a Qt loop, driven by lines on
# standard input; with --serve also the HTTP server, so tests can watch the stream follow.
add_executable(selector-harness ${CMAKE_CURRENT_LIST_DIR}/SelectorHarness.cpp)
target_link_libraries(selector-harness PRIVATE ov_selector ov_http ov_x11)
