#!/usr/bin/env bash
# Kodi (Debian's kodi, its own UPnP stack) as a real client of orvella-server.
# usage: kodi_test.sh MODE SERVER_BINARY CLIENT_SCRIPT [--length fixed|none|auto]
#   MODE url: Kodi opens the live URL; MODE upnp: Kodi's UPnP client finds and plays Display;
#   MODE push: Kodi's own UPnP renderer is switched on, orvella-server --play-on pushes Display
#   to it at a volume of its choosing, and the client judges what Kodi plays and its volume.
# Runs inside a private network namespace (scripts/netns-test). Kodi opens its web server
# only when it sees an interface besides loopback, so a veth pair with multicast off is
# added; its UPnP side then stays on loopback, where Orvella publishes. Kodi gets an X
# display of its own (on the desktop's it would film itself) and a sound sink of its own.
set -uo pipefail
mode=$1 server=$2 client=$3; shift 3
length=""
if [[ ${1:-} == --length ]]; then length=$2; shift 2; fi
work=$(mktemp -d /tmp/orvella-kodi.XXXXXX)
pids=()
kodi_pid=""
cleanup() {
  local p
  # Kodi first, and given time to end (the client asks it to quit): it crashes when killed
  # and hangs when its X server goes away under it.
  if [[ -n $kodi_pid ]]; then
    for _ in $(seq 150); do kill -0 "$kodi_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

ip link add kv0 type veth peer name kv1
ip addr add 198.18.9.1/24 dev kv0
ip addr add 198.18.9.2/24 dev kv1
ip link set kv0 multicast off
ip link set kv1 multicast off
ip link set kv0 up
ip link set kv1 up

# The desktop: one known colour as the root window's background (xsetroot leaves this
# Xvfb's root black).
colour=3366CC
convert -size 64x64 "xc:#$colour" "$work/desktop.png"
display -window root "$work/desktop.png"

# Orvella's settings: the installed default, with the length form under test for every
# profile when one is asked for.
port=$((20000 + RANDOM % 20000))
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
if [[ -n $length ]]; then
  conf_dir=$XDG_CONFIG_HOME/Quillonet/Orvella
  mkdir -p "$conf_dir"
  data=$(dirname "$server")/../share/orvella
  sed -E "s/ length=\"[a-z]+\"//; s/<http /<http length=\"$length\" /" "$data/OVConfig.ovx" \
    > "$conf_dir/OVConfig.ovx"
fi
# Kodi's renderer is named after the device name its settings give it.
kodi_name="Orvella Test Kodi"
push_volume=37
renderer=false
server_args=()
if [[ $mode == push ]]; then
  renderer=true
  server_args=(--play-on "$kodi_name" --play-wait 120 --play-volume "$push_volume")
fi
"$server" --port "$port" --interface lo "${server_args[@]}" > "$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")

# Kodi's display and home.
kd=""
for n in $(seq 140 199); do
  if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then kd=:$n; break; fi
done
Xvfb "$kd" -screen 0 1280x720x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids=("$!" "${pids[@]}")
for _ in $(seq 50); do DISPLAY=$kd xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done
khome=$work/kodi
mkdir -p "$khome/.kodi/userdata" "$work/shots"
cat > "$khome/.kodi/userdata/guisettings.xml" <<XML
<settings version="2">
  <setting id="services.webserver">true</setting>
  <setting id="services.webserverport">8080</setting>
  <setting id="services.webserverauthentication">false</setting>
  <setting id="services.upnp">true</setting>
  <setting id="services.upnpserver">false</setting>
  <setting id="services.upnprenderer">$renderer</setting>
  <setting id="services.devicename">$kodi_name</setting>
  <setting id="services.zeroconf">false</setting>
  <setting id="services.esenabled">false</setting>
  <setting id="general.addonupdates">2</setting>
  <setting id="general.addonnotifications">false</setting>
  <setting id="videoplayer.usevaapi">false</setting>
  <setting id="videoplayer.usevdpau">false</setting>
  <setting id="debug.screenshotpath">$work/shots/</setting>
  <resolutions/>
  <viewstates/>
</settings>
XML
cat > "$khome/.kodi/userdata/advancedsettings.xml" <<XML
<advancedsettings version="1.0"><splash>false</splash></advancedsettings>
XML
# Kodi's sound goes to a sink of its own, so that Orvella does not capture it again.
sink_module=$(pactl load-module module-null-sink sink_name=kodisink rate=48000 channels=2)
trap 'cleanup; pactl unload-module "$sink_module" 2>/dev/null' EXIT
HOME=$khome DISPLAY=$kd PULSE_SINK=kodisink KODI_AE_SINK=PULSE \
  /usr/lib/x86_64-linux-gnu/kodi/kodi.bin --standalone --windowing=x11 > "$work/kodi.out" 2>&1 &
disown
kodi_pid=$!
pids=("$kodi_pid" "${pids[@]}")

url=http://127.0.0.1:$port/Display.ts
push_args=()
if [[ $mode == push ]]; then
  push_args=(--server-log "$work/server.log" --server-pid "$server_pid" --volume "$push_volume")
fi
/usr/bin/python3 "$client" --mode "$mode" --url "$url" --shots "$work/shots" --colour "$colour" \
  "${push_args[@]}" "$@"
status=$?
if [[ $status -ne 0 ]]; then
  echo "---- kodi.log (last lines)"; tail -n 60 "$khome/.kodi/temp/kodi.log" 2>/dev/null
  echo "---- server.log (last lines)"; tail -n 30 "$work/server.log"
fi
exit $status
