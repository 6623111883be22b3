# Publishing the media server. The pure parts run anywhere; everything that touches the
# network runs inside a private network namespace (scripts/netns-test).
pkg_check_modules(OV_HOSTING_TEST_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
ov_test(hosting_document_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DeviceDescriptionDocumentTest.cpp
    LIBS ov_hosting PkgConfig::OV_HOSTING_TEST_PUGIXML)
ov_test(hosting_push_plan_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/LivePushPlanTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/PushedProfileKeeperTest.cpp
    LIBS ov_sharing PkgConfig::OV_HOSTING_TEST_PUGIXML)

if(TARGET ovdevice)
    add_executable(hosting_tests ${CMAKE_CURRENT_LIST_DIR}/MediaServerHostingTest.cpp)
    target_include_directories(hosting_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(hosting_tests PRIVATE ov_hosting ov_upnp_test_tools ov_fs
        GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
    # The device library is loaded at run time, never linked: build it first.
    add_dependencies(hosting_tests ovdevice)
    foreach(group ControlPoints ServesService Browse FeatureList SystemUpdateId
                  ConnectionManager Subscribers Withdrawal Failures)
        add_test(NAME hosting.${group}
            COMMAND ${CMAKE_SOURCE_DIR}/scripts/netns-test $<TARGET_FILE:hosting_tests>
                    --gtest_filter=MediaServerHosting.${group}*)
        set_tests_properties(hosting.${group} PROPERTIES TIMEOUT 120 LABELS "netns"
            ENVIRONMENT "${OV_TSAN_ENV}")
    endforeach()
endif()

# The road a renderer takes from another host: two namespaces joined by a cable, the
# server host running orvella-server, the other one searching, browsing and playing (VLC).
if(TARGET ovdevice AND TARGET orvella-server)
    add_executable(hosting_two_hosts_tests ${CMAKE_CURRENT_LIST_DIR}/TwoHostsTest.cpp)
    target_include_directories(hosting_two_hosts_tests PRIVATE ${CMAKE_SOURCE_DIR}
                                                               ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(hosting_two_hosts_tests PRIVATE ov_upnp_test_tools ov_com ov_fs
        GTest::gtest Threads::Threads ${CMAKE_DL_LIBS})
    add_dependencies(hosting_two_hosts_tests ovdevice orvella-server)
    add_test(NAME hosting.two_hosts
        COMMAND ${CMAKE_SOURCE_DIR}/scripts/netns-test --pair
                $<TARGET_FILE:hosting_two_hosts_tests> --serve --
                $<TARGET_FILE:hosting_two_hosts_tests>)
    set_tests_properties(hosting.two_hosts PROPERTIES TIMEOUT 180 LABELS "netns"
        RESOURCE_LOCK desktop ENVIRONMENT "${OV_TSAN_ENV}")

    # The road with a real renderer: server, renderer (gmediarender) and control point
    # (GUPnP) on three hosts. Unbuffered, then GStreamer's playbin on the same URL; and a
    # renderer that buffers 2 s. Each plays 20 s and prints what it measured.
    # road_sound: the sound item, found by its own Browse, judged by the audio sink (buffers
    # a second rather than frames), then the same URL in playbin.
    foreach(road road road_buffered road_sound)
        set(log ${CMAKE_CURRENT_BINARY_DIR}/${road}.log)
        if(road STREQUAL "road")
            set(renderer_args "")
            set(control_args --playbin)
        elseif(road STREQUAL "road_sound")
            set(renderer_args "")
            set(control_args --playbin --item Sound)
        else()
            set(renderer_args --gstout-buffer-duration 2)
            set(control_args "")
        endif()
        add_test(NAME hosting.${road}
            COMMAND ${CMAKE_SOURCE_DIR}/scripts/netns-test --trio
                    $<TARGET_FILE:hosting_two_hosts_tests> --serve --
                    ${CMAKE_CURRENT_LIST_DIR}/road_renderer.sh ${log} ${renderer_args} --
                    /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/road_control_point.py
                    --seconds 20 --fps-min $<IF:$<STREQUAL:${road},road_sound>,5,10>
                    --renderer-log ${log} ${control_args})
        # It judges real-time rendering to the frame: run alone, so that a neighbouring
        # test's burst of work does not make the renderer (on the same cores) late.
        set_tests_properties(hosting.${road} PROPERTIES TIMEOUT 150 LABELS "netns"
            RESOURCE_LOCK desktop RUN_SERIAL TRUE ENVIRONMENT "${OV_TSAN_ENV}")
    endforeach()
endif()

# Kodi (its own UPnP stack) as a real client: by URL with the default length form and with
# a fixed length (it probes the end of anything with a length), and through its UPnP client,
# which asks for the item's metadata before it plays. Each plays 30 s.
find_program(OV_KODI kodi)
if(TARGET orvella-server AND OV_KODI)
    # upnp_sound: the sound item through Kodi's UPnP client, judged by its play time.
    # push: Kodi's own UPnP renderer, pushed to by orvella-server --play-on, at a volume set
    # through its RenderingControl and read back from Kodi.
    foreach(kodi url url_fixed upnp upnp_sound push)
        set(kodi_args "")
        if(kodi STREQUAL "url_fixed")
            set(kodi_mode url)
            set(kodi_args --length fixed)
        elseif(kodi STREQUAL "upnp_sound")
            set(kodi_mode upnp)
            set(kodi_args --item Sound)
        else()
            set(kodi_mode ${kodi})
        endif()
        add_test(NAME hosting.kodi_${kodi}
            COMMAND ${CMAKE_SOURCE_DIR}/scripts/netns-test
                    ${CMAKE_CURRENT_LIST_DIR}/kodi_test.sh ${kodi_mode}
                    $<TARGET_FILE:orvella-server> ${CMAKE_CURRENT_LIST_DIR}/kodi_client.py
                    ${kodi_args} --seconds 30)
        # Kodi decodes and draws in software: alone, so its pace says something.
        set_tests_properties(hosting.kodi_${kodi} PROPERTIES TIMEOUT 240 LABELS "netns;kodi"
            RESOURCE_LOCK desktop RUN_SERIAL TRUE)
    endforeach()
endif()

# Playing on a renderer from Orvella's side (orvella-server --play-on).
if(TARGET ovdevice AND TARGET orvella-server)
    # gmediarender on the renderer host: found, pushed to, plays 20 s without a dropped
    # frame; stopping orvella-server stops it.
    set(push_dir ${CMAKE_CURRENT_BINARY_DIR}/push_road)
    add_test(NAME hosting.push_road
        COMMAND sh -c "rm -rf '${push_dir}' && mkdir -p '${push_dir}' && exec \"$0\" \"$@\""
                ${CMAKE_SOURCE_DIR}/scripts/netns-test --trio
                ${CMAKE_CURRENT_LIST_DIR}/push_serve.sh ${push_dir}
                $<TARGET_FILE:hosting_two_hosts_tests> --play-on "Road Renderer" --
                ${CMAKE_CURRENT_LIST_DIR}/road_renderer.sh ${push_dir}/renderer.log --
                /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/push_road_check.py --dir ${push_dir}
                --renderer-log ${push_dir}/renderer.log --seconds 20 --fps-min 10)
    set_tests_properties(hosting.push_road PROPERTIES TIMEOUT 180 LABELS "netns"
        RESOURCE_LOCK desktop RUN_SERIAL TRUE ENVIRONMENT "${OV_TSAN_ENV}")

    # A speaker: gmediarender taking sound types only. It is offered the Sound item and plays
    # it 20 s, judged by its audio sink (buffers a second rather than frames).
    set(push_sound_dir ${CMAKE_CURRENT_BINARY_DIR}/push_sound)
    add_test(NAME hosting.push_sound
        COMMAND sh -c "rm -rf '${push_sound_dir}' && mkdir -p '${push_sound_dir}' && exec \"$0\" \"$@\""
                ${CMAKE_SOURCE_DIR}/scripts/netns-test --trio
                ${CMAKE_CURRENT_LIST_DIR}/push_serve.sh ${push_sound_dir}
                $<TARGET_FILE:hosting_two_hosts_tests> --play-on "Road Renderer" --
                ${CMAKE_CURRENT_LIST_DIR}/road_renderer.sh ${push_sound_dir}/renderer.log
                --mime-filter audio --
                /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/push_road_check.py --dir ${push_sound_dir}
                --renderer-log ${push_sound_dir}/renderer.log --seconds 20 --fps-min 5
                --item Sound)
    set_tests_properties(hosting.push_sound PROPERTIES TIMEOUT 180 LABELS "netns"
        RESOURCE_LOCK desktop RUN_SERIAL TRUE ENVIRONMENT "${OV_TSAN_ENV}")

    # Our own renderer that refuses metadata with 714: --play-on a name nobody has (status 2),
    # then the renderer by name, played after the retry without metadata, and its byebye.
    # Then renderers of ours on the server's host: one whose description picks a profile (its
    # GET answered with that profile's label and AC-3 sound), and a speaker (the Sound item).
    set(refusing_dir ${CMAKE_CURRENT_BINARY_DIR}/push_refusing)
    add_test(NAME hosting.push_refusing
        COMMAND sh -c "rm -rf '${refusing_dir}' && mkdir -p '${refusing_dir}' && exec \"$0\" \"$@\""
                ${CMAKE_SOURCE_DIR}/scripts/netns-test --pair
                /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_renderer.py --interface ovs0
                --name "Refusing Renderer" --refuse-metadata 714
                --log ${refusing_dir}/renderer.log --pidfile ${refusing_dir}/renderer.pid --
                ${CMAKE_CURRENT_LIST_DIR}/push_cases.sh $<TARGET_FILE:hosting_two_hosts_tests>
                ${refusing_dir})
    set_tests_properties(hosting.push_refusing PROPERTIES TIMEOUT 180 LABELS "netns"
        RESOURCE_LOCK desktop ENVIRONMENT "${OV_TSAN_ENV}")
endif()
