#!/usr/bin/env bash
# Who may watch, in the real tray program: Orvella runs on 198.18.0.1 in a private namespace
# whose bridge joins two renderer hosts, A (198.18.0.2) and B (198.18.0.4), each in its own
# namespace with its own hardware address. The desktop notices come from python3-dbusmock's
# notification daemon (with actions) on a private session bus.
#   A asks for the live stream: a notice "... (198.18.0.2) wants to watch your screen"; while
#   it waits it gets the placeholder (not the red desktop) and a file is answered 503.
#   Allow: the desktop flows; after a restart A is still allowed without a question, also
#   from a new address with the same hardware address (198.18.0.3).
#   B is blocked: its waiting stream ends, and its next request gets 403 with no pipeline.
#   The Devices page is photographed (BUILD_DIR/test-artifacts/tray/devices.png).
# With "dialog" the notification daemon takes no actions, and the question is a dialog
# instead: Return answers Block (its default), Alt+A Allow.
#   tray_access_test.sh BUILD_DIR [dialog]    (root; under the test bed's display and sound)
set -uo pipefail
build=$1
mode=${2:-notice}
bin=$build/bin
shots=$build/test-artifacts/tray
mkdir -p "$shots"
work=$(mktemp -d /tmp/ovtrayaccess.XXXXXX)
tag="$$$RANDOM"; s="ovts$tag"; a="ovta$tag"; b="ovtb$tag"
pids=()
orvella=""
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do
        for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null
    done
    for n in "$s" "$a" "$b"; do
        ip netns pids "$n" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
        ip netns del "$n" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    [[ -f $work/orvella.log ]] && tail -30 "$work/orvella.log" >&2
    cp "$work"/*.ts "$shots/" 2>/dev/null
    exit 1
}
wait_for() { # wait_for SECONDS CMD...
    local tries=$(($1 * 10)); shift
    for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}
[[ $(id -u) -eq 0 ]] || fail "needs root for network namespaces"
[[ -n ${DISPLAY:-} ]] || fail "no X display (run under scripts/test)"

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export ORVELLA_DEBUG=1 ORVELLA_MACHINE_CLASSES=$work/no-machine-classes
mkdir -p "$HOME"
settings=$XDG_CONFIG_HOME/Quillonet/Orvella/OVConfig.ovx

# The network: a bridge in Orvella's namespace, one cable to each renderer host.
ip netns add "$s"
ip netns exec "$s" sh -c 'ip link set lo up; ip link add ovbr0 type bridge mcast_snooping 0
  ip addr add 198.18.0.1/24 dev ovbr0; ip link set ovbr0 up; ip link set ovbr0 multicast on
  ip route add 224.0.0.0/4 dev ovbr0'
for host in "$a:ova0:198.18.0.2:02:00:00:00:00:0a" "$b:ovb0:198.18.0.4:02:00:00:00:00:0b"; do
    IFS=: read -r ns ifname addr mac <<<"$host"
    mac=${host#*:*:*:}
    ip netns add "$ns"
    ip netns exec "$s" ip link add "h$ifname" type veth peer name "$ifname" netns "$ns"
    ip netns exec "$s" sh -c "ip link set h$ifname master ovbr0; ip link set h$ifname up"
    ip netns exec "$ns" sh -c "ip link set lo up; ip link set $ifname address $mac
      ip addr add $addr/24 dev $ifname; ip link set $ifname up"
done

# The session bus, the notification daemon with actions, a tray host, a red desktop.
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$work/bus")
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
pids+=("$(echo "$bus" | sed -n 2p)")
caps="body actions"
[[ $mode == dialog ]] && caps="body"
/usr/bin/python3 -m dbusmock --template notification_daemon \
    --parameters "{\"capabilities\": \"$caps\"}" -l "$work/notices.log" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 gdbus introspect --session -d org.freedesktop.Notifications \
    -o /org/freedesktop/Notifications || fail "no notification daemon"
for attempt in 1 2 3; do
    trayer --edge top --align right --widthtype request --height 32 --transparent false \
        --tint 0x303030 >>"$work/trayer.log" 2>&1 &
    pids+=($!)
    wait_for 8 xdotool search --name '^panel$' && break
    [[ $attempt == 3 ]] && fail "trayer did not start"
done
xsetroot -solid '#ff0000'
"$bin/ovdevice-register" --user "$build/lib/orvella/libovdevice.so" >/dev/null || fail "register"

start_orvella() {
    ip netns exec "$s" env HOME="$HOME" "$bin/orvella" >>"$work/orvella.log" 2>&1 &
    orvella=$!
    pids+=("$orvella")
    wait_for 20 grep -q 'port=' "$settings" || fail "no settings"
    port=$(grep -o 'port="[0-9]*"' "$settings" | head -1 | tr -dc 0-9)
    # Asked from Orvella's own host, which is always served.
    wait_for 20 ip netns exec "$s" curl -s -o /dev/null --max-time 1 -I \
        "http://198.18.0.1:$port/none.mp4" || fail "orvella does not answer"
}
stop_orvella() {
    kill -TERM "$orvella"
    wait_for 15 sh -c "! kill -0 $orvella" || fail "orvella did not end"
}
notices() { grep -c 'Notify ' "$work/notices.log" 2>/dev/null || echo 0; }
# answer ID KEY: the user clicks a notice's button.
answer() {
    gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications \
        -m org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications ActionInvoked \
        us "[<uint32 $1>, <'$2'>]" >/dev/null || fail "cannot answer the notice"
}
# red FILE: the lower left of the stream's last decodable picture (where no window is) is
# the red desktop.
red() {
    local rgb
    rgb=$(ffmpeg -v error -i "$1" -vf "crop=16:16:iw/8:ih*3/4,scale=1:1" -update 1 \
        -f rawvideo -pix_fmt rgb24 - 2>/dev/null | tail -c 3 | od -An -tu1)
    read -r r g bl <<<"$rgb"
    [[ -n ${r:-} && $r -gt 180 && $g -lt 80 && $bl -lt 80 ]]
}
status_of() { # status_of NS PATH: the HTTP status (the body is left after 2 s)
    ip netns exec "$1" curl -s -o /dev/null -m 3 -w '%{http_code}' -A ProbeTV/1.0 \
        "http://198.18.0.1:$port/$2"
}

start_orvella
head -c 4096 /dev/urandom >"$XDG_CONFIG_HOME/Quillonet/Orvella/clip.mp4"

if [[ $mode == dialog ]]; then
    question() { xdotool search --onlyvisible --name '^Orvella$' | head -1; }
    # No window manager here: focus the dialog and type into it.
    press() { xdotool windowfocus --sync "$1" 2>/dev/null; sleep 0.3; xdotool key "$2"; }
    # answer_with KEY SAVED: presses KEY in the question until the settings show SAVED. Another
    # short-lived window may carry the program's name (a notice while no tray is there), so
    # a key sent to one that went away is sent again to the dialog.
    answer_with() {
        local w
        for _ in 1 2 3 4 5; do
            w=$(question)
            [[ -n $w ]] && press "$w" "$1"
            wait_for 2 grep -q "$2" "$settings" && return 0
        done
        return 1
    }
    # A asks; Return takes the default, Block.
    ip netns exec "$a" curl -s -m 20 -A ProbeTV/1.0 -o /dev/null "http://198.18.0.1:$port/Display" &
    getter=$!
    wait_for 10 question || fail "no dialog"
    answer_with Return '<Blocked hardware="02:00:00:00:00:0a"' ||
        { import -window root "$shots/dialog.png"; fail "Return did not block"; }
    wait_for 5 sh -c "! kill -0 $getter" || fail "the blocked stream did not end"
    # B asks; Alt+A allows.
    ip netns exec "$b" curl -s -m 4 -A ProbeTV/1.0 -o "$work/b.ts" "http://198.18.0.1:$port/Display" &
    getter=$!
    wait_for 10 question || fail "no dialog for B"
    answer_with alt+a '<Allowed hardware="02:00:00:00:00:0b"' || fail "Alt+A did not allow"
    wait "$getter"
    red "$work/b.ts" || fail "Allow did not start the desktop stream"
    grep -q 'Notify ' "$work/notices.log" && fail "a notice without buttons was used"
    stop_orvella
    echo "ok"
    exit 0
fi

# A: an unknown device. Its stream starts on the placeholder, and it is asked about once.
ip netns exec "$a" curl -s -m 4 -A ProbeTV/1.0 -o "$work/waiting.ts" \
    "http://198.18.0.1:$port/Display" &
getter=$!
wait_for 10 grep -q 'wants to watch your screen' "$work/notices.log" || fail "no notice"
grep -q '(198.18.0.2) wants to watch your screen' "$work/notices.log" ||
    fail "the notice does not name the device: $(grep Notify "$work/notices.log")"
[[ $(status_of "$a" clip.mp4) == 503 ]] || fail "a file was not answered 503 while asking"
wait "$getter"
[[ $(stat -c %s "$work/waiting.ts") -gt 1000 ]] || fail "no placeholder stream while asking"
red "$work/waiting.ts" && fail "the desktop was shown before the answer"
ffprobe -v error "$work/waiting.ts" || fail "the waiting stream does not decode"
[[ $(notices) == 1 ]] || fail "asked $(notices) times"

answer 1 allow
wait_for 5 grep -q '<Allowed' "$settings" || fail "the answer was not saved"
grep -q 'hardware="02:00:00:00:00:0a"' "$settings" || fail "the hardware address was not saved"
ip netns exec "$a" curl -s -m 4 -A ProbeTV/1.0 -o "$work/allowed.ts" "http://198.18.0.1:$port/Display"
red "$work/allowed.ts" || fail "Allow did not start the desktop stream"

# After a restart A is known, also from a new address.
stop_orvella
start_orvella
ip netns exec "$a" sh -c 'ip addr flush dev ova0; ip addr add 198.18.0.3/24 dev ova0'
ip netns exec "$a" curl -s -m 4 -A ProbeTV/1.0 -o "$work/again.ts" "http://198.18.0.1:$port/Display"
red "$work/again.ts" || fail "A is not recognised after a restart and a new address"
[[ $(notices) == 1 ]] || fail "A was asked about again"

# B: asked about, blocked; its waiting stream ends and its next request starts nothing.
ip netns exec "$b" curl -s -m 20 -A ProbeTV/1.0 -o "$work/blocked.ts" \
    "http://198.18.0.1:$port/Display" &
getter=$!
wait_for 10 sh -c "[ \$(grep -c 'Notify ' '$work/notices.log') -ge 2 ]" || fail "B was not asked about"
answer 2 block
wait_for 5 sh -c "! kill -0 $getter" || fail "the blocked device's waiting stream did not end"
pipelines=$(grep -c 'Live stream for User-Agent' "$work/orvella.log")
[[ $(status_of "$b" Display) == 403 ]] || fail "a blocked device was not answered 403"
[[ $(status_of "$b" clip.mp4) == 403 ]] || fail "a blocked device got a file"
[[ $(grep -c 'Live stream for User-Agent' "$work/orvella.log") == "$pipelines" ]] ||
    fail "a pipeline started for a blocked device"
grep -q '<Blocked hardware="02:00:00:00:00:0b"' "$settings" || fail "the block was not saved"

# The Devices page.
"$bin/orvella" >/dev/null 2>&1 # a second copy shows the options
wait_for 10 xdotool search --name 'Orvella Properties' || fail "no options sheet"
w=$(xdotool search --name 'Orvella Properties' | head -1)
xdotool windowactivate --sync "$w" 2>/dev/null; xdotool key --window "$w" ctrl+Tab
sleep 1
import -window root "$shots/devices.png" || fail "no screenshot"
stop_orvella
echo "ok"
