# Sourced by scripts/test and scripts/run: starts what Orvella needs around it.
#   testbed_start_display   Xvfb on a free display (1920x1080x24), exports DISPLAY
#   testbed_start_pulse     PulseAudio with a null sink "vsink" (48 kHz) as default, exports PULSE_SERVER
#   testbed_start_dbus      a private session bus, exports DBUS_SESSION_BUS_ADDRESS
#   testbed_stop            stops everything started here and removes the temporary folder
# Everything lives under $TESTBED_DIR (a fresh temporary folder).

TESTBED_DIR=$(mktemp -d /tmp/orvella-bed.XXXXXX)
TESTBED_PIDS=()

testbed_stop() {
    local pid
    for pid in "${TESTBED_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${TESTBED_PIDS[@]}"; do
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    done
    TESTBED_PIDS=()
    rm -rf "$TESTBED_DIR"
}

testbed_wait() { # testbed_wait SECONDS CMD... : polls CMD every 0.1 s
    local tries=$(( $1 * 10 )); shift
    for _ in $(seq "$tries"); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}

testbed_start_display() {
    local n=90
    while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$TESTBED_DIR/xvfb.log" 2>&1 &
    TESTBED_PIDS+=($!)
    export DISPLAY=":$n"
    if ! testbed_wait 10 xdpyinfo; then
        echo "testbed: Xvfb did not start on :$n" >&2
        cat "$TESTBED_DIR/xvfb.log" >&2
        return 1
    fi
}

testbed_start_pulse() {
    mkdir -p "$TESTBED_DIR/pulse-home" "$TESTBED_DIR/pulse-run"
    HOME="$TESTBED_DIR/pulse-home" PULSE_RUNTIME_PATH="$TESTBED_DIR/pulse-run" DBUS_SESSION_BUS_ADDRESS=disabled: \
        pulseaudio --daemonize=no -n --exit-idle-time=-1 --disallow-exit \
        -L "module-native-protocol-unix auth-anonymous=1" \
        -L "module-null-sink sink_name=vsink rate=48000 channels=2" \
        -L "module-always-sink" >"$TESTBED_DIR/pulse.log" 2>&1 &
    TESTBED_PIDS+=($!)
    export PULSE_SERVER="unix:$TESTBED_DIR/pulse-run/native"
    if ! testbed_wait 15 pactl info; then
        echo "testbed: PulseAudio did not start" >&2
        cat "$TESTBED_DIR/pulse.log" >&2
        return 1
    fi
    pactl set-default-sink vsink
}

testbed_start_dbus() {
    local out
    out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 \
        --address="unix:path=$TESTBED_DIR/bus") || return 1
    export DBUS_SESSION_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
    TESTBED_PIDS+=($(echo "$out" | sed -n 2p))
}
