#!/usr/bin/env bash
# The real tray program under the test bed's X display, with a tray host (trayer), a private
# session bus, and (for UPnP) inside the private network namespace that ctest starts it in.
#   tray_program_test.sh BUILD_DIR SCENARIO
# Scenarios: selector, menu, second-start, options-start, share, stream, signal, no-device, logind-removed,
# logind-inactive, no-tray. Screenshots go to BUILD_DIR/test-artifacts/tray/.
set -uo pipefail
build=$1
scenario=$2
bin=$build/bin
shots=$build/test-artifacts/tray
mkdir -p "$shots"

work=$(mktemp -d /tmp/ovtray.XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do
        for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL ($scenario): $*" >&2; [[ -f $work/trayer.log ]] && cat "$work/trayer.log" >&2; [[ -f $work/orvella.log ]] && tail -20 "$work/orvella.log" >&2; exit 1; }
wait_for() { # wait_for SECONDS CMD...
    local tries=$(($1 * 10)); shift
    for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}

[[ -n ${DISPLAY:-} ]] || fail "no X display (run under scripts/test)"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export ORVELLA_DEBUG=1 ORVELLA_MACHINE_CLASSES=$work/no-machine-classes
mkdir -p "$HOME"
settings=$XDG_CONFIG_HOME/Quillonet/Orvella/OVConfig.ovx

# A private session bus for this scenario.
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$work/bus")
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
pids+=("$(echo "$bus" | sed -n 2p)")

start_tray_host() {
    # A busy X server now and then refuses a client's first connection: try again.
    local attempt
    for attempt in 1 2 3; do
        trayer --edge top --align right --widthtype request --height 32 --transparent false \
            --tint 0x303030 >>"$work/trayer.log" 2>&1 &
        pids+=($!)
        wait_for 8 xdotool search --name '^panel$' && return 0
    done
    fail "trayer did not start"
}
register_device() {
    "$bin/ovdevice-register" --user "$build/lib/orvella/libovdevice.so" >/dev/null || fail "register"
}
start_orvella() { # start_orvella [ARGS...]: sets $orvella
    "$bin/orvella" "$@" >>"$work/orvella.log" 2>&1 &
    orvella=$!
    pids+=("$orvella")
}
icon_shown() { xwininfo -root -tree | grep -A4 '"panel"' | grep -q '"orvella"'; }
wait_for_icon() { wait_for 20 icon_shown || fail "no tray icon"; sleep 0.3; }
log_has() { grep -qF -- "$1" "$work/orvella.log"; }
wait_for_log() { wait_for "${2:-10}" log_has "$1" || fail "the log never said: $1"; }
ended() { ! kill -0 "$orvella" 2>/dev/null; }
# Waits for orvella to end within SECONDS and checks its status.
expect_exit() { # expect_exit SECONDS STATUS
    wait_for "$1" ended || fail "orvella did not end within $1 s"
    wait "$orvella"
    local status=$?
    [[ $status -eq $2 ]] || fail "orvella ended with $status, expected $2"
}
setting() { grep -o "$1=\"[^\"]*\"" "$settings" | head -1; }
panel_click() { # panel_click BUTTON
    local W X Y WIDTH HEIGHT SCREEN
    W=$(xdotool search --name '^panel$' | head -1)
    eval "$(xdotool getwindowgeometry --shell "$W")"
    xdotool mousemove $((X + 12)) $((Y + 16)) click "$@"
}
menu_open() { xwininfo -root -tree | grep -q '"orvella": ("orvella" "Orvella")' && \
    xdotool search --onlyvisible --classname orvella >/dev/null; }
# Opens the tray menu and picks the item reached with KEYS (Down/Up), then Return.
menu_pick() {
    panel_click 3
    sleep 0.8
    local k
    for k in "$@"; do xdotool key "$k"; sleep 0.1; done
    xdotool key Return
    sleep 0.5
}
shot() { import -window root "$shots/$1.png" 2>/dev/null; }
sheet_shown() { xdotool search --onlyvisible --name '^Orvella Properties$'; }
# A visible window titled exactly TITLE that is more than a placeholder (Qt keeps 1x1 helpers).
dialog() { # dialog TITLE
    local w WIDTH HEIGHT X Y SCREEN WINDOW
    for w in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if ((WIDTH > 50)); then echo "$w"; return 0; fi
    done
    return 1
}
# Presses KEY in the window: focus it, then type (synthetic events to a window are ignored).
press() { xdotool windowfocus --sync "$1" 2>/dev/null; xdotool key "$2"; }

# The screen-portion frame: a visible 640 x 640 window of ours at the top left.
frame_at_start() {
    local w WIDTH HEIGHT X Y SCREEN WINDOW
    for w in $(xdotool search --onlyvisible --classname orvella 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if ((WIDTH == 640 && HEIGHT == 640 && X == 0 && Y == 0)); then return 0; fi
    done
    return 1
}
no_frame() { ! frame_at_start; }

case $scenario in
selector)
    # "Full Screen" off shows the frame, on hides it.
    register_device; start_tray_host; start_orvella; wait_for_icon
    no_frame || fail "the frame shows while the full screen is shared"
    menu_pick Down Down          # Orvella Options, Full Screen
    wait_for 5 frame_at_start || fail "no frame once Full Screen was turned off"
    shot selector-frame
    menu_pick Down Down
    wait_for 5 no_frame || fail "the frame stayed up with Full Screen on"
    menu_pick Up
    expect_exit 10 0
    ;;
menu)
    # The menu's texts and order, a toggle that reaches the settings file, and Exit.
    register_device; start_tray_host; start_orvella; wait_for_icon
    shot tray-icon
    [[ $(setting full) == 'full="1"' ]] || fail "expected full screen at start: $(setting full)"
    panel_click 3; sleep 0.8; shot tray-menu; xdotool key Escape; sleep 0.3
    menu_pick Down Down          # Orvella Options, Full Screen
    menu_pick Up                 # Exit (the last item)
    expect_exit 10 0
    [[ $(setting full) == 'full="0"' ]] || fail "Full Screen toggle not saved: $(setting full)"
    log_has "UPnP host: withdrew" || fail "the device was not withdrawn"
    ;;
second-start)
    # A second start leaves one copy, which shows its options.
    register_device; start_tray_host; start_orvella; wait_for_icon
    first=$orvella
    "$bin/orvella" >>"$work/second.log" 2>&1 || fail "the second start failed: $?"
    wait_for 10 sheet_shown || fail "the first copy did not show its options"
    kill -0 "$first" 2>/dev/null || fail "the first copy ended"
    [[ $(pgrep -c -x orvella -P $$) -le 1 ]] || fail "two copies run"
    shot options-sharing
    kill -TERM "$first"; orvella=$first; expect_exit 10 0
    ;;
options-start)
    # Started with an argument: options only, no sharing; a second start keeps it running
    # and brings its options to the front; closing them ends it.
    register_device; start_tray_host; start_orvella --options
    wait_for 10 sheet_shown || fail "no options window"
    shot options-not-sharing
    log_has "UPnP host: published" && fail "shared although started for its options"
    "$bin/orvella" >>"$work/second.log" 2>&1 || fail "the second start failed"
    sleep 1
    kill -0 "$orvella" 2>/dev/null || fail "the first copy ended at the second start"
    sheet_shown >/dev/null || fail "options no longer shown"
    press "$(sheet_shown | head -1)" Escape
    expect_exit 10 0
    ;;
share)
    # orvella --share: refused without a running copy, then browsable over UPnP.
    mkdir -p "$work/media"; printf 'not really a film' >"$work/media/holiday clip.mp4"
    "$bin/orvella" --share "$work/media/holiday clip.mp4" 2>"$work/share.err"
    [[ $? -eq 2 ]] || fail "--share without a running copy must end with 2"
    grep -q "not running" "$work/share.err" || fail "no clear error: $(cat "$work/share.err")"
    register_device; start_tray_host; start_orvella; wait_for_icon
    wait_for_log "UPnP host: published"
    "$bin/orvella" --share "$work/media" 2>/dev/null; [[ $? -eq 2 ]] || fail "a folder was accepted"
    (cd "$work/media" && "$bin/orvella" --share "holiday clip.mp4") || fail "--share failed"
    wait_for_log "Balloon: Orvella RadodAzudid: Your file is available"
    shot balloon-shared-file
    "$bin/orvella" --share "$work/media/holiday clip.mp4" || fail "second --share failed"
    wait_for_log "File is already shared"
    gdbus call --session -d net.quillonet.Orvella -o /net/quillonet/Orvella \
        -m net.quillonet.Orvella.ShareFile "relative.mp4" >/dev/null 2>&1 &&
        fail "the D-Bus method took a relative path"
    location=$(gssdp-discover -i lo -t urn:schemas-upnp-org:device:MediaServer:1 -n 3 2>/dev/null |
        grep -o 'http://[^ ]*' | head -1)
    [[ -n $location ]] || fail "the media server was not discovered"
    base=${location%/*}
    control=$(curl -s "$location" | tr -d '\n' |
        grep -o '<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>.*' |
        grep -o '<controlURL>[^<]*' | head -1 | sed 's/<controlURL>//')
    [[ -n $control ]] || fail "no ContentDirectory control URL"
    # An absolute path is resolved against the description's host, a relative one against it.
    host=$(echo "$location" | grep -o '^http://[^/]*')
    case $control in
    http*) ;;
    /*) control="$host$control" ;;
    *) control="$base/$control" ;;
    esac
    body='<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
    curl -s -H 'Content-Type: text/xml; charset="utf-8"' \
        -H 'SOAPACTION: "urn:schemas-upnp-org:service:ContentDirectory:1#Browse"' \
        --data "$body" "$control" >"$work/browse.xml"
    grep -q "holiday clip" "$work/browse.xml" || fail "the file is not listed: $(cat "$work/browse.xml")"
    grep -q "video/mp4" "$work/browse.xml" || fail "the file's MIME type is not video/mp4"
    kill -TERM "$orvella"; expect_exit 10 0
    ;;
stream)
    # A renderer's GET: "Device Connected" and the streaming icon; its end: "Device Disconnected".
    register_device; start_tray_host; start_orvella; wait_for_icon
    port=$(setting port | tr -dc 0-9)
    curl -s -m 6 -o "$work/display.ts" "http://127.0.0.1:$port/Display" &
    getter=$!
    wait_for_log "Balloon: Device Connected: Default"
    sleep 1.5; shot streaming
    wait "$getter"
    [[ -s $work/display.ts ]] || fail "no stream bytes"
    wait_for_log "Balloon: Device Disconnected: Default" 15
    sleep 0.5; shot disconnected
    kill -TERM "$orvella"; expect_exit 10 0
    ;;
signal)
    # SIGTERM saves the choices and ends with 0.
    register_device; start_tray_host; start_orvella; wait_for_icon
    menu_pick Down Down
    kill -TERM "$orvella"
    expect_exit 10 0
    [[ $(setting full) == 'full="0"' ]] || fail "not saved on SIGTERM: $(setting full)"
    ;;
no-device)
    # The device library is not registered: the error is shown, and the program ends with 100.
    start_tray_host; start_orvella
    boxes=0
    for _ in $(seq 100); do
        ended && break
        if w=$(dialog Orvella); then
            boxes=$((boxes + 1)); shot "error-$boxes"
            press "$w" Return
        fi
        sleep 0.2
    done
    expect_exit 5 100
    ((boxes >= 1)) || fail "no error was shown"
    ;;
logind-removed | logind-inactive)
    # The login session ends (removed, or another user takes the seat): saved, withdrawn, ended.
    sysbus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$work/sysbus")
    export DBUS_SYSTEM_BUS_ADDRESS=$(echo "$sysbus" | sed -n 1p)
    pids+=("$(echo "$sysbus" | sed -n 2p)")
    /usr/bin/python3 -m dbusmock --system --template logind >"$work/logind.log" 2>&1 &
    pids+=($!)
    wait_for 10 gdbus introspect --system -d org.freedesktop.login1 -o /org/freedesktop/login1 ||
        fail "the logind mock did not start"
    gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 \
        -m org.freedesktop.DBus.Mock.AddSession c7 seat0 0 root true >/dev/null || fail "AddSession"
    register_device; start_tray_host
    XDG_SESSION_ID=c7 start_orvella; wait_for_icon
    menu_pick Down Down
    if [[ $scenario == logind-removed ]]; then
        gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 \
            -m org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager SessionRemoved so \
            "[<'c7'>, <objectpath '/org/freedesktop/login1/session/c7'>]" >/dev/null || fail "EmitSignal"
        expect_exit 10 0
    else
        gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1/session/c7 \
            -m org.freedesktop.DBus.Mock.UpdateProperties org.freedesktop.login1.Session \
            "{'Active': <false>}" >/dev/null || fail "UpdateProperties"
        sleep 2
        kill -0 "$orvella" 2>/dev/null || fail "ended before the grace time"
        expect_exit 15 0
    fi
    [[ $(setting full) == 'full="0"' ]] || fail "not saved at the session's end: $(setting full)"
    log_has "UPnP host: withdrew" || fail "the device was not withdrawn"
    ;;
no-tray)
    # No tray: after a while the options open as a window; closing it asks, and Exit ends.
    register_device; start_orvella
    wait_for 25 sheet_shown || fail "no options window without a tray"
    shot no-tray-options
    press "$(sheet_shown | head -1)" Escape
    wait_for 10 dialog Orvella || fail "no question on close"
    sleep 0.3; shot no-tray-question
    press "$(dialog Orvella)" Escape
    expect_exit 10 0
    ;;
*)
    fail "unknown scenario"
    ;;
esac
echo "PASS ($scenario)"
