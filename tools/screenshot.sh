#!/bin/sh
# Takes docs/screenshot.png and docs/screenshot-2x.png: seriellogg recording
# from the simulated receiver on a virtual X display, driven the way a person
# would drive it (click, type, the file dialog, Start). Builds nothing: it
# expects the program in ./build (or $BUILD_DIR). Installs Xvfb, xdotool,
# ImageMagick and openbox from Debian when they are missing.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
for f in "$build/seriellogg" "$build/tools/nmea-sim"; do
    [ -x "$f" ] || { echo "$f is missing: build first (see README.md)" >&2; exit 1; }
done

./tools/install-packages.sh screenshot

# A fixed folder, so the path in the status bar reads well in the picture.
demo=/tmp/seriellogg-demo
pids=""
stop_all() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    pids=""
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# waits until "$@" succeeds, for at most $1 tenths of a second
wait_for() {
    n=$1
    shift
    until "$@" >/dev/null 2>&1; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || return 1
        sleep 0.1
    done
}

# shot SCALE OUTPUT
shot() {
    scale=$1
    out=$2
    rm -rf "$demo"
    mkdir -p "$demo"
    display=:$((90 + scale))
    export DISPLAY=$display
    unset QT_QPA_PLATFORM WAYLAND_DISPLAY
    export QT_SCALE_FACTOR="$scale" LANG=C.UTF-8 LC_ALL=C.UTF-8

    Xvfb "$display" -screen 0 1600x1200x24 -dpi 96 -nolisten tcp >/dev/null 2>&1 &
    pids="$pids $!"
    wait_for 100 xdotool getdisplaygeometry || { echo "Xvfb did not start on $display" >&2; exit 1; }
    # A window manager, so the window is activated and has its title bar.
    openbox >/dev/null 2>&1 &
    pids="$pids $!"
    sleep 1

    "$build/tools/nmea-sim" --rate 4 --path-file "$demo/port" >/dev/null &
    pids="$pids $!"
    wait_for 50 test -s "$demo/port" || { echo "nmea-sim gave no port" >&2; exit 1; }
    port=$(cat "$demo/port")

    "$build/seriellogg" 2>"$demo/seriellogg.err" &
    app=$!
    pids="$pids $app"
    wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Nedlasting av csv-fil$' | head -n 1)
    [ -n "$wid" ] || { echo "the window did not appear" >&2; exit 1; }
    xdotool windowactivate --sync "$wid"
    sleep 0.5

    # designed positions in the client area, times the scale
    click() { xdotool mousemove --window "$wid" $(($1 * scale)) $(($2 * scale)) click 1; sleep 0.3; }
    # Delete drops whatever the drop-down list's completion added.
    retype() { xdotool key ctrl+a; xdotool type --delay 20 "$1"; xdotool key Delete; sleep 0.3; }

    click 170 36        # Comport
    retype "$port"
    click 170 56        # Baudrate
    retype 9600
    click 176 85        # Velg filnavn
    wait_for 50 sh -c "[ \"\$(xdotool getactivewindow)\" != $wid ]" || { echo "no file dialog" >&2; exit 1; }
    sleep 0.5
    xdotool key ctrl+a
    xdotool type --delay 20 "$demo/gps-logg.csv"
    xdotool key Return
    wait_for 50 sh -c "[ \"\$(xdotool getactivewindow)\" = $wid ]" || { echo "the file dialog stayed" >&2; exit 1; }
    sleep 0.5
    click 389 38        # Start
    sleep 6
    # The frame too: the caption is in the title bar.
    import -frame -window "$wid" "$root/$out"

    click 525 38        # Lukk
    wait_for 50 sh -c "! kill -0 $app" || { echo "seriellogg did not close" >&2; exit 1; }
    echo "$out: $(wc -l <"$demo/gps-logg.csv") lines recorded from $port into $demo/gps-logg.csv"
    stop_all
}

mkdir -p docs
shot 1 docs/screenshot.png
shot 2 docs/screenshot-2x.png
