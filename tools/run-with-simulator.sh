#!/bin/sh
# Starts the simulated GPS receiver and seriellogg together; closing the
# program ends the receiver too. Expects the program built in ./build (or
# $BUILD_DIR). Any arguments go to nmea-sim, e.g. --rate 5 --non-ascii.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
for f in "$build/seriellogg" "$build/tools/nmea-sim"; do
    [ -x "$f" ] || { echo "$f is missing: build first (see README.md)" >&2; exit 1; }
done

work=$(mktemp -d)
sim=
cleanup() {
    [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

echo "Starting a simulated GPS receiver: type the port below into Comport, pick a speed, choose a file, press Start"
# Its own line names the port: "Type this port into seriellogg: /dev/pts/N".
"$build/tools/nmea-sim" --path-file "$work/port" "$@" &
sim=$!
i=0
while [ ! -s "$work/port" ]; do
    kill -0 "$sim" 2>/dev/null || { echo "nmea-sim did not start" >&2; exit 1; }
    i=$((i + 1))
    [ "$i" -le 100 ] || { echo "nmea-sim gave no port" >&2; exit 1; }
    sleep 0.05
done

# Not exec: the trap must still run to end the receiver.
status=0
"$build/seriellogg" || status=$?
exit "$status"
