#!/bin/sh
# The beginning and the end of a test run, ctest's fixture around every test.
#
#   testrun.sh begin MARK DIR   starts the run's own session bus at DIR/bus
#   testrun.sh end MARK DIR     ends it, and fails if a process that a test
#                               started is still alive
#
# Every test's environment holds SERIELLOGG_TEST_RUN=MARK, and so does that
# of every process it starts: that is how the end finds what a test left.
# The bus keeps the tests off the desktop's own bus, and keeps D-Bus from
# starting one itself (dbus-launch, which outlives the run, and which
# strace -f waits for). This script never carries the mark itself.
set -eu
action=$1 mark=$2 dir=$3
bus=$dir/bus

# The processes carrying the mark, one pid a line.
marked() {
    for p in /proc/[0-9]*; do
        tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "SERIELLOGG_TEST_RUN=$mark" && echo "${p#/proc/}"
    done
    return 0
}

describe() {
    for pid in $1; do
        printf '  %s %s\n' "$pid" "$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
    done
}

# TERM, then KILL what is still there after two seconds.
end_all() {
    kill -TERM $1 2>/dev/null || true
    for _ in $(seq 20); do
        [ -z "$(marked)" ] && return 0
        sleep 0.1
    done
    kill -KILL $(marked) 2>/dev/null || true
}

case $action in
begin)
    command -v dbus-daemon >/dev/null ||
        { echo "dbus-daemon is needed (Debian package dbus-daemon; tools/bootstrap.sh installs it)" >&2; exit 1; }
    # An interrupted run ends nothing: what it left holds the bus and more.
    stale=$(marked)
    if [ -n "$stale" ]; then
        echo "ending what an earlier run of these tests left running:"
        describe "$stale"
        end_all "$stale"
    fi
    mkdir -p "$dir"
    rm -f "$bus"
    env SERIELLOGG_TEST_RUN="$mark" dbus-daemon --session --nofork --address="unix:path=$bus" \
        </dev/null >/dev/null 2>"$dir/bus.log" &
    daemon=$!
    for _ in $(seq 100); do
        [ -S "$bus" ] && { echo "session bus unix:path=$bus (dbus-daemon $daemon)"; exit 0; }
        kill -0 "$daemon" 2>/dev/null || break
        sleep 0.1
    done
    cat "$dir/bus.log" >&2
    echo "the session bus did not start at $bus" >&2
    kill "$daemon" 2>/dev/null || true
    exit 1
    ;;
end)
    for pid in $(marked); do
        tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | grep -qxF -- "--address=unix:path=$bus" &&
            kill -TERM "$pid" 2>/dev/null || true
    done
    # A process that a test has just ended may take a moment to go.
    for _ in $(seq 20); do
        left=$(marked)
        [ -z "$left" ] && break
        sleep 0.1
    done
    rm -f "$bus"
    if [ -n "$left" ]; then
        echo "the tests left these running (now ended):" >&2
        describe "$left" >&2
        end_all "$left"
        exit 1
    fi
    echo "no process of the test run is left"
    ;;
*)
    echo "usage: $0 begin|end MARK DIR" >&2
    exit 64
    ;;
esac
