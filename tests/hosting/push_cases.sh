#!/usr/bin/env bash
# The push cases of orvella-server against our own test renderer (test_renderer.py) on the
# other host of a pair (scripts/netns-test --pair), which refuses metadata with 714:
#  1. --play-on a name nobody has: a clear error naming the renderers found, status 2 (and
#     not a renderer on this host whose control URL names another host);
#  2. --play-on the renderer: it gets the metadata refused, plays after the retry without
#     it (its GET of the stream has sound packets), takes a volume change and, when it says
#     byebye, leaves the server's list and ends the playback;
#  3. a renderer whose description names a console the settings have a profile for (AC-3
#     sound): its GET, whose User-Agent names no profile, is answered with the label the
#     metadata promised and with AC-3 in the stream, as that profile makes it;
#  4. a speaker (its sink list holds sound types only): it gets the Sound item, in the form
#     it lists by its own MIME type, with the item's metadata, and its GET gets MP3.
# usage: push_cases.sh TWO_HOSTS_TESTS WORKDIR (WORKDIR holds renderer.log and renderer.pid);
# TWO_HOSTS_TESTS --serve runs orvella-server with the build tree's device library registered.
set -uo pipefail
tests=$1
work=$2
export OV_SERVER_IF=$OV_CLIENT_IF # orvella-server runs on this host
fail() { echo "push_cases: $*" >&2; [[ -f $work/out ]] && sed 's/^/  server: /' "$work/out" "$work/err" >&2; sed 's/^/  renderer: /' "$work/renderer.log" >&2; exit 1; }
wait_for() { # wait_for SECONDS FILE PATTERN
  for _ in $(seq $(($1 * 10))); do grep -q -- "$3" "$2" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
wait_for 20 "$work/renderer.log" "available as" || fail "the test renderer did not start"

# A renderer on this host whose AVTransport control URL names another host: never offered.
/usr/bin/python3 "$(dirname "$0")/test_renderer.py" --interface "$OV_CLIENT_IF" \
    --name "Foreign Renderer" --avt-control "http://198.18.0.99:49494/avt/control" \
    --log "$work/foreign.log" &
foreign=$!
trap 'kill -TERM $foreign 2>/dev/null' EXIT
wait_for 20 "$work/foreign.log" "available as" || fail "the foreign renderer did not start"

# 1. No such renderer.
ORVELLA_DEBUG=1 "$tests" --serve --port 0 --play-on "No Such TV" --play-wait 6 \
    >"$work/out" 2>"$work/err"
status=$?
[[ $status -eq 2 ]] || fail "--play-on an unknown name ended with status $status, not 2"
grep -q 'no renderer named "No Such TV"' "$work/err" || fail "no clear error for an unknown name"
grep -q "Refusing Renderer" "$work/err" || fail "the error does not list the renderers found"
grep -q "renderers found:.*Foreign Renderer" "$work/err" &&
    fail "a renderer whose control URL names another host was offered"
grep -q "renderer refused: a service URL points at another host" "$work/err" ||
    fail "the foreign renderer was not seen and refused"
echo "unknown name: status 2: $(grep "no renderer named" "$work/err")"

# 2. The refusing renderer, by name in other letter case.
"$tests" --serve --port 0 --play-on "refusing renderer" >"$work/out" 2>"$work/err" &
pid=$!
trap 'kill -TERM $pid $foreign 2>/dev/null' EXIT
wait_for 40 "$work/out" "Playing on Refusing Renderer" || fail "it never played"
grep -q "metadata=yes refused=714" "$work/renderer.log" || fail "the metadata was not refused first"
grep -q "SetAVTransportURI metadata=no" "$work/renderer.log" || fail "no retry without metadata"
grep -q "Play speed=1" "$work/renderer.log" || fail "no Play with speed 1"
grep -q "sync ok" "$work/renderer.log" || fail "the renderer's GET did not get a transport stream"
grep -q "without metadata" "$work/err" || fail "the user was not told of the retry"
echo "played after the retry: $(grep -h 'fetched\|SetAVTransportURI' "$work/renderer.log" | tr '\n' ';')"

# 3. Byebye: the renderer leaves the list and the playback ends.
kill -TERM "$(cat "$work/renderer.pid")"
wait_for 15 "$work/out" "Renderer gone: Refusing Renderer" || fail "the byebye did not remove it"
wait_for 5 "$work/out" "Stopped playing on Refusing Renderer: it left the network" ||
  fail "the playback did not end when it left"
kill -TERM $pid
wait $pid
status=$?
[[ $status -eq 0 ]] || fail "orvella-server ended with status $status"
cat "$work/out"

# push_to NAME LOG [test_renderer arguments]: a test renderer of that name on this host, and
# orvella-server pushing to it until it plays; the renderer's pid in $extra.
push_to() {
  local name=$1 log=$2; shift 2
  /usr/bin/python3 "$(dirname "$0")/test_renderer.py" --interface "$OV_CLIENT_IF" \
      --name "$name" --log "$log" "$@" &
  extra=$!
  trap 'kill -TERM $foreign $extra ${pid:-} 2>/dev/null' EXIT
  wait_for 20 "$log" "available as" || fail "$name did not start"
  ORVELLA_DEBUG=1 "$tests" --serve --port 0 --play-on "$name" >"$work/out" 2>"$work/err" &
  pid=$!
  wait_for 40 "$work/out" "Playing on $name" || { sed 's/^/  renderer: /' "$log" >&2; fail "it never played on $name"; }
  wait_for 10 "$log" "^fetched" || fail "$name fetched nothing"
}
end_push() {
  kill -TERM $pid $extra
  wait $pid $extra
}
# The res protocolInfo of the metadata, and the label of the answer to the GET.
promised() { sed -n 's/^metadata protocolInfo \([^ ]*\) .*/\1/p' "$1" | head -n 1; }
answered() { sed -n 's/^get protocolInfo \(.*\)/\1/p' "$1" | head -n 1; }

# 3. The profile the description chose answers the GET.
push_to "Console Renderer" "$work/console.log" --manufacturer Microsoft --model "Xbox One"
grep -q "Playing on Console Renderer: .* (profile Xbox One)" "$work/out" ||
  fail "the description did not choose the profile: $(cat "$work/out")"
grep -q 'profile "Xbox One" (chosen when Orvella pushed to it)' "$work/err" ||
  fail "the GET was not answered with the pushed profile"
[[ -n $(promised "$work/console.log") && $(promised "$work/console.log") == "$(answered "$work/console.log")" ]] ||
  fail "label promised $(promised "$work/console.log"), answered $(answered "$work/console.log")"
grep -q "AC3" <<<"$(promised "$work/console.log")" || fail "the label is not the AC-3 profile's"
grep -q "sync ok, .* sound stream type 0x81" "$work/console.log" || fail "the stream's sound is not AC-3"
echo "pushed profile: $(grep -h 'Playing on Console' "$work/out"); label $(answered "$work/console.log"); $(grep -h '^fetched' "$work/console.log")"
end_push

# 4. A speaker gets the Sound item.
push_to "Kitchen Speaker" "$work/speaker.log" \
    --sink "http-get:*:audio/mpeg:*,http-get:*:audio/x-wav:*,http-get:*:audio/x-flac:*"
grep -q "Playing on Kitchen Speaker: http://[0-9.:]*/Sound.mp3 " "$work/out" ||
  fail "the speaker was not given the MP3 sound form: $(cat "$work/out")"
grep -q "^metadata protocolInfo http-get:\*:audio/mpeg:DLNA.ORG_PN=MP3;.* class object.item.audioItem.musicTrack duration 99:59:59.000 title .*'s Sound" \
    "$work/speaker.log" || fail "the metadata is not the Sound item's"
[[ $(promised "$work/speaker.log") == "$(answered "$work/speaker.log")" ]] ||
  fail "label promised $(promised "$work/speaker.log"), answered $(answered "$work/speaker.log")"
grep -q "MP3 frame sync ok" "$work/speaker.log" || fail "the speaker's GET got no MP3"
echo "speaker: $(grep -h 'Playing on Kitchen' "$work/out"); $(grep -h '^fetched' "$work/speaker.log")"
end_push

kill -TERM $foreign 2>/dev/null
trap - EXIT
echo "push_cases: all held"
