# The tray controller and options sheet on the offscreen platform.
ov_test(tray_logic_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TrayLogicTest.cpp
    LIBS ov_tray ov_com
    TIMEOUT 120)

# The real program with a tray host, inside a private network namespace (it publishes the
# device); each scenario is one case.
foreach(scenario selector menu second-start options-start share stream signal no-device
        logind-removed logind-inactive no-tray)
    add_test(NAME TrayProgram.${scenario}
        COMMAND ${CMAKE_SOURCE_DIR}/scripts/netns-test
            ${CMAKE_CURRENT_LIST_DIR}/tray_program_test.sh ${CMAKE_BINARY_DIR} ${scenario})
    set_tests_properties(TrayProgram.${scenario} PROPERTIES TIMEOUT 90 RESOURCE_LOCK desktop
        ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp;${OV_TSAN_ENV}")
endforeach()

# "Play on": the tray program, the command line and D-Bus against our test renderer on the
# other host of a pair; screenshots of the submenu go to test-artifacts/tray/play-on-*.png.
set(play_on_dir ${CMAKE_CURRENT_BINARY_DIR}/play_on)
add_test(NAME TrayProgram.play-on
    COMMAND sh -c "rm -rf '${play_on_dir}' && mkdir -p '${play_on_dir}' && exec \"$0\" \"$@\""
        ${CMAKE_SOURCE_DIR}/scripts/netns-test --pair
        /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/hosting/test_renderer.py --interface ovs0
        --name "Screen TV" --model "Panel 9" --log ${play_on_dir}/renderer.log --
        ${CMAKE_CURRENT_LIST_DIR}/play_on_test.sh ${CMAKE_BINARY_DIR} ${play_on_dir})
set_tests_properties(TrayProgram.play-on PROPERTIES TIMEOUT 180 RESOURCE_LOCK desktop
    LABELS "netns" ENVIRONMENT "${OV_TSAN_ENV}")

# Who may watch, in the real program: renderer hosts in their own namespaces (the script
# makes them), the desktop notices from python3-dbusmock.
foreach(mode notice dialog)
    add_test(NAME TrayProgram.access-${mode}
        COMMAND ${CMAKE_CURRENT_LIST_DIR}/tray_access_test.sh ${CMAKE_BINARY_DIR} ${mode})
    set_tests_properties(TrayProgram.access-${mode} PROPERTIES TIMEOUT 150
        RESOURCE_LOCK desktop LABELS "netns")
endforeach()
