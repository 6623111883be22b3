# GUPnP-AV reads every DIDL-Lite answer as GUPnP-based control points do; tests only.
pkg_check_modules(DEVICE_TEST_GUPNP_AV REQUIRED IMPORTED_TARGET gupnp-av-1.0 gobject-2.0 glib-2.0)
ov_test(device_tests DESKTOP
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ContentDirectoryTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ServicesTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/MediaServerTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ServiceDescriptionTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/RegistrationTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ThumbnailTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/GupnpAvParser.cpp
    LIBS ov_device_core ov_fs PkgConfig::DEVICE_TEST_GUPNP_AV)

# Loads the real shared library, so it must be built first. Links nothing of it.
pkg_check_modules(DEVICE_TEST_DEPS REQUIRED IMPORTED_TARGET libturbojpeg pugixml)
ov_test(device_library_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DeviceLibraryTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/GupnpAvParser.cpp
    LIBS ov_com ov_fs PkgConfig::DEVICE_TEST_DEPS PkgConfig::DEVICE_TEST_GUPNP_AV)
add_dependencies(device_library_tests ovdevice)
