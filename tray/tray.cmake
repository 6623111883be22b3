# The tray controller, the options sheet and the program `orvella`.
add_library(ov_tray STATIC
    CAccessAsker.cpp
    CDevicesPropPage.cpp
    CGeneralPropPage.cpp
    COVAppApp.cpp
    COVAppDlg.cpp
    COVAppService.cpp
    COVPropSheet.cpp
    CRendererMenu.cpp
    CSessionWatch.cpp
    QtApartment.cpp
    tray.qrc)
target_include_directories(ov_tray PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ov_tray PUBLIC ov_sharing ov_config ov_fs ov_platform ov_x11_desktop
    ov_selector Qt6::Widgets Qt6::DBus)
target_compile_definitions(ov_tray PRIVATE OV_VERSION="${PROJECT_VERSION}")

add_executable(orvella main.cpp)
target_link_libraries(orvella PRIVATE ov_tray ov_x11 ov_sysinfo)
install(TARGETS orvella RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Desktop integration: menu entry, "Share with Orvella" for files, icons, help page.
set(ov_apps_dir ${CMAKE_BINARY_DIR}/share/applications)
foreach(entry net.quillonet.Orvella.desktop orvella.desktop orvella-share.desktop)
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/desktop/${entry} ${ov_apps_dir}/${entry} COPYONLY)
    install(FILES ${ov_apps_dir}/${entry} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endforeach()
foreach(icon orvella orvella-idle orvella-streaming)
    install(FILES icons/${icon}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    foreach(size 16 22 24 32 48 64 128 256)
        install(FILES icons/${icon}-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${icon}.png)
    endforeach()
endforeach()
set(ov_doc_dir ${CMAKE_BINARY_DIR}/share/doc/orvella)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/help/index.html ${ov_doc_dir}/index.html COPYONLY)
install(FILES ${ov_doc_dir}/index.html DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvella)
