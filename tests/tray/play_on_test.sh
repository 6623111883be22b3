#!/usr/bin/env bash
# "Play on" in the tray program, run by scripts/netns-test --pair with our test renderer
# (test_renderer.py, named "Screen TV") on the other host:
#   play_on_test.sh BUILD_DIR WORKDIR     (WORKDIR holds the renderer's renderer.log)
# D-Bus ListRenderers lists it; `orvella --play-on` a name nobody has fails with status 2 and
# the renderers found; bad D-Bus arguments are refused; `orvella --play-on` plays on it; the
# tray menu's "Play on" submenu and the volume control are shot (BUILD_DIR/test-artifacts/
# tray/play-on-*.png, to be looked at); `orvella --stop-on` stops it; the last TV is saved,
# and with "play on the last TV" set, the next start plays on it again. A speaker (a test
# renderer listing sound types only, on this host) is listed beside it, in the submenu too,
# and `orvella --play-on` gives it the Sound item.
set -uo pipefail
build=$1
work=$2
bin=$build/bin
shots=$build/test-artifacts/tray
mkdir -p "$shots" "$work/home"
rlog=$work/renderer.log
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do
        for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null
    done
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; tail -30 "$work/orvella.log" >&2; sed 's/^/  renderer: /' "$rlog" >&2; exit 1; }
wait_for() { # wait_for SECONDS CMD...
    local tries=$(($1 * 10)); shift
    for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}
[[ -n ${DISPLAY:-} ]] || fail "no X display (run under scripts/test)"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export ORVELLA_DEBUG=1 ORVELLA_MACHINE_CLASSES=$work/no-machine-classes
settings=$XDG_CONFIG_HOME/Quillonet/Orvella/OVConfig.ovx
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$work/bus")
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
pids+=("$(echo "$bus" | sed -n 2p)")
"$bin/ovdevice-register" --user "$build/lib/orvella/libovdevice.so" >/dev/null || fail "register"
trayer --edge top --align right --widthtype request --height 32 --transparent false \
    --tint 0x303030 >>"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for 8 xdotool search --name '^panel$' || fail "trayer did not start"

call() { # call METHOD [STRING]: the string goes as a GVariant text literal
    gdbus call --session --dest net.quillonet.Orvella --object-path /net/quillonet/Orvella \
        --method "net.quillonet.Orvella.$1" ${2+"'$2'"} 2>&1
}
start_orvella() {
    "$bin/orvella" >>"$work/orvella.log" 2>&1 &
    orvella=$!
    pids+=("$orvella")
    wait_for 20 sh -c 'xwininfo -root -tree | grep -A4 "\"panel\"" | grep -q "\"orvella\""' ||
        fail "no tray icon"
    wait_for 30 sh -c "gdbus call --session --dest net.quillonet.Orvella \
        --object-path /net/quillonet/Orvella --method net.quillonet.Orvella.ListRenderers |
        grep -q 'Screen TV'" || fail "ListRenderers never listed the renderer: $(call ListRenderers)"
}
plays() { [[ $(grep -c "Play speed=1" "$rlog") -ge $1 ]] && grep -q "sync ok" "$rlog"; }
panel_click() {
    local W X Y WIDTH HEIGHT SCREEN
    W=$(xdotool search --name '^panel$' | head -1)
    eval "$(xdotool getwindowgeometry --shell "$W")"
    # Above where a balloon window (even a hidden one) may lie.
    xdotool mousemove $((X + 12)) $((Y + 6)) click "$@"
}

wait_for 20 grep -q "available as" "$rlog" || fail "the test renderer did not start"
slog=$work/speaker.log
/usr/bin/python3 "$(dirname "$0")/../hosting/test_renderer.py" --interface "$OV_CLIENT_IF" \
    --name "Kitchen Speaker" --model "Speaker 1" --log "$slog" \
    --sink "http-get:*:audio/mpeg:*,http-get:*:audio/x-flac:*" &
pids+=($!)
wait_for 20 grep -q "available as" "$slog" || fail "the speaker did not start"
start_orvella
wait_for 30 sh -c "gdbus call --session --dest net.quillonet.Orvella \
    --object-path /net/quillonet/Orvella --method net.quillonet.Orvella.ListRenderers |
    grep -q 'Kitchen Speaker'" || fail "ListRenderers does not list the speaker"
echo "ListRenderers: $(call ListRenderers)"

# A name nobody has: status 2 and the renderers found.
"$bin/orvella" --play-on "No Such TV" 2>"$work/err"
status=$?
[[ $status -eq 2 ]] || fail "--play-on an unknown name: status $status, not 2"
grep -q "Screen TV" "$work/err" || fail "the error does not list the renderers: $(cat "$work/err")"
# Arguments are checked where they enter.
# (gdbus ends with status 1 on an error answer: its text is what counts here.)
refused() { # refused PATTERN METHOD [STRING]
    local out
    out=$(call "${@:2}")
    grep -q "$1" <<<"$out" || fail "$2 ${3-} was not refused: $out"
}
refused Error.Renderer PlayOn ""
refused Error.Renderer PlayOn "$(head -c 300 /dev/zero | tr '\0' x)"
refused "does not play" StopOn "Screen TV"

# Play on it from the command line.
"$bin/orvella" --play-on "screen tv" || fail "--play-on ended with $?"
wait_for 40 plays 1 || fail "the renderer did not play"
wait_for 10 sh -c "gdbus call --session --dest net.quillonet.Orvella \
    --object-path /net/quillonet/Orvella --method net.quillonet.Orvella.ListRenderers |
    grep -q playing" || fail "ListRenderers does not mark it playing"
# The "Playing on TV" balloon points at the icon: a click there would be the balloon's.
sleep 11
# The menu with the submenu open (Up from the top: Exit, Stop Streaming, the volume row,
# "Stop on", "Play on"), then the volume row clicked near its right end.
# The first click after a balloon may go to the balloon (Qt then opens the options): one
# click to spend, then the menu.
panel_click 3
sleep 0.8
xdotool key Escape
sleep 0.5
panel_click 3
sleep 0.8
import -window root "$shots/play-on-menu.png" 2>/dev/null
# The volume row: the slider lies from about 60 to 178 px across the menu, in the row
# 167 px down (this bed's fonts); a click near its right end raises the volume (from the
# renderer's 30, by a page step).
menu_window() {
    local w WIDTH HEIGHT X Y SCREEN WINDOW
    for w in $(xdotool search --onlyvisible --classname orvella 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if ((HEIGHT > 200 && Y < 40)); then echo "$X $Y"; return 0; fi
    done
    return 1
}
read -r mx my < <(menu_window) || fail "no menu window"
xdotool mousemove $((mx + 170)) $((my + 167)) click 1
volume_raised() { awk '$1 == "SetVolume" && $2 > 30 { found = 1 } END { exit !found }' "$rlog"; }
wait_for 10 volume_raised || fail "the volume control did not reach the renderer"
sleep 0.5
import -window root "$shots/play-on-volume.png" 2>/dev/null
# "Play on" (the row 128 px down) opens its submenu under the pointer.
xdotool mousemove $((mx + 60)) $((my + 128))
sleep 1
import -window root "$shots/play-on-submenu.png" 2>/dev/null
xdotool key Escape Escape
sleep 0.3

"$bin/orvella" --stop-on "Screen TV" || fail "--stop-on ended with $?"
wait_for 10 grep -q "^Stop$" "$rlog" || fail "the renderer was not stopped"

# Exit saves the last TV; "play on the last TV" then plays on it at the next start.
kill -TERM "$orvella"
wait_for 15 sh -c "! kill -0 $orvella" || fail "orvella did not end"
grep -q 'lasttv="uuid:' "$settings" || fail "the last TV was not saved"
grep -q 'playonlast=' "$settings" && fail "playonlast written though never used"
sed -i 's/lasttv=/playonlast="1" lasttv=/' "$settings"
start_orvella
wait_for 40 plays 2 || fail "the last TV was not played on at start"

# The speaker gets the Sound item.
"$bin/orvella" --play-on "Kitchen Speaker" || fail "--play-on the speaker ended with $?"
wait_for 40 grep -q "MP3 frame sync ok" "$slog" || { sed 's/^/  speaker: /' "$slog" >&2; fail "the speaker got no sound"; }
grep -q "^metadata protocolInfo http-get:\*:audio/mpeg:.* class object.item.audioItem.musicTrack" \
    "$slog" || fail "the speaker was not sent the Sound item"
echo "speaker: $(grep -h '^SetAVTransportURI\|^fetched' "$slog" | tr '\n' ';')"
echo "play_on_test: all held"
