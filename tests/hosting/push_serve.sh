#!/usr/bin/env bash
# The server host of a push road: writes its pid to DIR/server.pid, then becomes
# TWO_HOSTS_TESTS --serve (orvella-server with the build tree's device library) with the
# given arguments, its standard output in DIR/out and standard error in DIR/err.
# usage: push_serve.sh DIR TWO_HOSTS_TESTS [orvella-server arguments]
set -eu
dir=$1; tests=$2; shift 2
echo $$ >"$dir/server.pid"
exec "$tests" --serve "$@" >"$dir/out" 2>"$dir/err"
