#!/usr/bin/env bash
# Who may watch, through the real server on a small private network: orvella-server on
# 198.18.0.1, a renderer host on 198.18.0.2 beside it, and a far host 198.19.0.2 behind a
# router namespace (198.18.0.254 / 198.19.0.1). Each policy (known, allow, and ask with
# nobody there to answer) meets the renderer host listed as allowed, as blocked and not at
# all; each case checks Browse, the live stream and a file. The far host, outside every
# subnet of the server, gets nothing: no description, no Browse, no stream, no file, no
# answer to a search. Only private namespaces; 198.18.0.0/15 is reserved for such tests.
# usage: access_netns.sh BUILD_DIR   (needs root, a display and a sound server)
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
server_bin=$build/bin/orvella-server
probe=$here/access_probe.py
if [[ $(id -u) -ne 0 ]]; then
  echo "access_netns: needs root for network namespaces" >&2
  exit 1
fi
tag="$$$RANDOM"; hub="ovah$tag"; s="ovas$tag"; c="ovac$tag"; r="ovar$tag"; f="ovaf$tag"
work=$(mktemp -d /tmp/ovaccess.XXXXXX)
spid=""
stop_server() {
  if [[ -n $spid ]]; then
    kill -TERM "$spid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
    spid=""
  fi
}
cleanup() {
  stop_server
  for n in "$s" "$c" "$r" "$f" "$hub"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$n" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$hub"
ip netns exec "$hub" sh -c 'ip link set lo up; ip link add ovbr0 type bridge mcast_snooping 0; ip link set ovbr0 up'
for host in "$s:ovs0:198.18.0.1" "$c:ovc0:198.18.0.2" "$r:ovr0:198.18.0.254"; do
  IFS=: read -r ns ifname addr <<<"$host"
  ip netns add "$ns"
  ip netns exec "$hub" ip link add "h$ifname" type veth peer name "$ifname" netns "$ns"
  ip netns exec "$hub" sh -c "ip link set h$ifname master ovbr0; ip link set h$ifname up"
  ip netns exec "$ns" sh -c "ip link set lo up; ip addr add $addr/24 dev $ifname; ip link set $ifname up; ip link set $ifname multicast on"
done
ip netns exec "$s" ip route add 224.0.0.0/4 dev ovs0
ip netns exec "$c" ip route add 224.0.0.0/4 dev ovc0
# The far host's network, and the router between the two.
ip netns add "$f"
ip netns exec "$r" ip link add ovr1 type veth peer name ovf0 netns "$f"
ip netns exec "$r" sh -c 'ip addr add 198.19.0.1/24 dev ovr1; ip link set ovr1 up; sysctl -qw net.ipv4.ip_forward=1'
ip netns exec "$f" sh -c 'ip link set lo up; ip addr add 198.19.0.2/24 dev ovf0; ip link set ovf0 up; ip route add default via 198.19.0.1'
ip netns exec "$s" ip route add 198.19.0.0/24 via 198.18.0.254

port=8321
# start_server ACCESS_ELEMENT: a fresh settings folder with the element (may be empty) and
# a small file the server may serve, then the server, up once it prints its URL.
start_server() {
  local home=$work/home
  rm -rf "$home"
  mkdir -p "$home/Quillonet/Orvella"
  local cfg=$home/Quillonet/Orvella/OVConfig.ovx
  cp "$build/share/orvella/OVConfig.ovx" "$cfg"
  if [[ -n $1 ]]; then
    python3 - "$cfg" "$1" <<'PY'
import sys
p, element = sys.argv[1], sys.argv[2]
t = open(p).read()
at = t.rindex("</Orvella>")
open(p, "w").write(t[:at] + "  " + element + "\n" + t[at:])
PY
  fi
  head -c 4096 /dev/urandom >"$home/Quillonet/Orvella/clip.mp4"
  : >"$work/server.out"
  shift
  XDG_CONFIG_HOME=$home ip netns exec "$s" "$server_bin" --port $port --interface ovs0 "$@" \
    >"$work/server.out" 2>"$work/server.err" &
  spid=$!
  for _ in $(seq 100); do
    grep -q "^http://" "$work/server.out" && grep -q "published" "$work/server.out" && return 0
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.1
  done
  echo "server did not start:" >&2
  cat "$work/server.out" "$work/server.err" >&2
  return 1
}

fail=0
check() { # NAME EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then
    echo "ok   $1: $3"
  else
    echo "FAIL $1: expected $2, got $3"
    fail=1
  fi
}

entry_allowed='<Allowed address="198.18.0.2" name="Renderer host"/>'
entry_blocked='<Blocked address="198.18.0.2" name="Renderer host"/>'
# policy list browse live file (the registrar's IsAuthorized answers as Browse does)
cases=(
  "known allowed 200 200 200"
  "known blocked 606 403 403"
  "known unknown 606 403 403"
  "allow allowed 200 200 200"
  "allow blocked 606 403 403"
  "allow unknown 200 200 200"
  "ask   allowed 200 200 200"
  "ask   blocked 606 403 403"
  "ask   unknown 606 403 403"
)
for row in "${cases[@]}"; do
  read -r policy list browse live file <<<"$row"
  children=""
  [[ $list == allowed ]] && children=$entry_allowed
  [[ $list == blocked ]] && children=$entry_blocked
  start_server "<Access policy=\"$policy\">$children</Access>"
  out=$(ip netns exec "$c" python3 "$probe" 198.18.0.1 $port clip.mp4 --discover)
  got=$(echo "$out" | tail -1)
  check "$policy/$list" "browse=$browse live=$live file=$file description=200 registrar=$browse" "$got"
  if [[ $policy == allow && $list == unknown ]]; then
    grep -q "anyone on 198.18.0.0/24 can watch this screen" "$work/server.out" ||
      { echo "FAIL allow: the server does not say whom it serves"; cat "$work/server.out"; fail=1; }
    location=$(echo "$out" | sed -n 's/^location=//p')
    control=$(echo "$out" | sed -n 's/^control=//p')
  fi
  stop_server
done

# A file without <Access>: the headless server serves its subnets and says so; --allow
# names one more device; the far host gets nothing either way.
start_server ""
grep -q "anyone on 198.18.0.0/24 can watch this screen" "$work/server.out" ||
  { echo "FAIL default: the server does not say whom it serves"; cat "$work/server.out"; fail=1; }
got=$(ip netns exec "$c" python3 "$probe" 198.18.0.1 $port clip.mp4 --discover | tail -1)
check "no <Access>, neighbour" "browse=200 live=200 file=200 description=200 registrar=200" "$got"
location=$(ip netns exec "$c" python3 "$probe" 198.18.0.1 $port clip.mp4 --discover | sed -n 's/^location=//p')
control=$(ip netns exec "$c" python3 "$probe" 198.18.0.1 $port clip.mp4 --location "$location" | sed -n 's/^control=//p')
got=$(ip netns exec "$f" python3 "$probe" 198.18.0.1 $port clip.mp4 --location "$location" --control "$control" | tail -1)
check "no <Access>, far host" "browse=403 live=403 file=403 description=403 registrar=-" "$got"
# A unicast search from the far host is not answered; the same from the neighbour is.
answer=$(ip netns exec "$c" python3 -c "
import sys; sys.path.insert(0, '$here'); import access_probe
print(access_probe.discover('198.18.0.1', tries=3) is not None)")
check "no <Access>, neighbour's unicast search" "True" "$answer"
answer=$(ip netns exec "$f" python3 -c "
import sys; sys.path.insert(0, '$here'); import access_probe
print(access_probe.discover('198.18.0.1', tries=3))")
check "no <Access>, far host's search" "None" "$answer"
stop_server

# --allow lets a device in for this run under "known", and names it at start.
start_server '<Access policy="known"/>' --allow 198.18.0.2
grep -q "198.18.0.2 can watch this screen" "$work/server.out" ||
  { echo "FAIL --allow: not named at start"; cat "$work/server.out"; fail=1; }
got=$(ip netns exec "$c" python3 "$probe" 198.18.0.1 $port clip.mp4 --discover | tail -1)
check "known + --allow" "browse=200 live=200 file=200 description=200 registrar=200" "$got"
stop_server
exit $fail
