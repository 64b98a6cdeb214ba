#!/bin/bash
# Proves the README's set-up commands on a fresh Debian: makes a minimal root
# of RELEASE (bookworm, Debian 12, by default; trixie, Debian 13) with
# debootstrap (as sbuild and pbuilder do), clones the committed HEAD into it,
# runs the README's test command there, then its run command on an X server
# of the root's own, and removes the root whatever happens.
#
#   tools/fresh-root.sh [RELEASE] [PACKAGE.deb]
#
# With a package built elsewhere (Debian 12's, in a Debian 13 root), the root
# then installs it as a user would, with apt-get, lintian there checks it,
# and tst_program drives the installed program.
# The root lives under $FRESH_ROOT_DIR (default /var/tmp, on the disk: the
# build needs a few GB). Runs as root; the mirror is the one this machine's
# apt uses, with the release's name in place of this machine's.
set -eu

release=${1:-bookworm}
package=${2:-}
case $release in
bookworm) debian=12 ;;
trixie) debian=13 ;;
*) echo "fresh-root: RELEASE is bookworm or trixie, not '$release'" >&2; exit 64 ;;
esac
[ -z "$package" ] || [ -f "$package" ] || { echo "fresh-root: no package $package" >&2; exit 64; }
[ -z "$package" ] || package=$(cd "$(dirname "$package")" && pwd -P)/$(basename "$package")

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
head=$(git -C "$repo" rev-parse HEAD)
parent=${FRESH_ROOT_DIR:-/var/tmp}
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
src=/src/seriellogg # not under /root: the tests that rerun as nobody must reach it
title="Nedlasting av csv-fil"
started=$(date +%s)

say() { echo "fresh-root: $*"; }
elapsed() { s=$(($(date +%s) - $1)); printf '%dm %02ds' $((s / 60)) $((s % 60)); }

[ "$(id -u)" -eq 0 ] || { say "run as root (debootstrap, chroot and mount need it)" >&2; exit 1; }

# This machine's own release, whose name its apt sources carry.
here=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# The first "deb" source of this machine's release in its apt: one-line .list
# files and deb822 .sources files alike.
mirror() {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk -v r="$here" '$1 == "deb" && $3 == r { print $2; exit }'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v r="$here" 'function flush() {
                 if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " r " ") && enabled != "no" && uris != "") {
                     split(uris, u, " "); print u[1]; exit
                 }
                 types = suites = uris = enabled = ""
             }
             /^[ \t]*$/ { flush(); next }
             /^#/ || /^[ \t]/ { next }
             { key = tolower($1); sub(/^[^:]*:[ \t]*/, "") }
             key == "types:" { types = $0 } key == "suites:" { suites = $0 }
             key == "uris:" { uris = $0 } key == "enabled:" { enabled = tolower($0) }
             END { flush() }' "$f"
    done
}

work=
root=
cleanup() {
    status=$?
    trap - EXIT INT TERM HUP
    set +e
    [ -n "$root" ] || exit "$status"
    # Whatever still runs in the root (Xvfb, the program, the simulator, a
    # daemon an install started) holds its mounts.
    for sig in TERM KILL; do
        pids=
        for p in /proc/[0-9]*; do
            [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && pids="$pids ${p#/proc/}"
        done
        [ -z "$pids" ] && break
        kill -"$sig" $pids 2>/dev/null || true
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            alive=
            for p in $pids; do [ -d "/proc/$p" ] && alive=1; done
            [ -z "$alive" ] && break
            sleep 0.5
        done
    done
    # Deepest first; whatever debootstrap or a package mounted too.
    for try in 1 2 3 4 5; do
        left=$(awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r)
        [ -z "$left" ] && break
        for m in $left; do
            if [ "$try" -lt 5 ]; then umount "$m" 2>/dev/null || true; else umount -l "$m" || true; fi
        done
        [ "$try" -lt 5 ] && sleep 1
    done
    if awk -v r="$root/" 'index($2, r) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
        say "mounts left under $root, so it is kept:" >&2
        awk -v r="$root/" 'index($2, r) == 1 { print "  " $2 }' /proc/mounts >&2
        [ "$status" -ne 0 ] || status=1
    else
        rm -rf --one-file-system "$work"
    fi
    say "took $(elapsed "$started") in all"
    exit "$status"
}
trap cleanup EXIT
trap 'say interrupted >&2; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# fail LOG MESSAGE: the log's last lines, then out.
fail() {
    if [ -s "$1" ]; then
        echo "---- last 60 lines of $(basename "$1") ----"
        tail -n 60 "$1"
        echo "----"
    fi
    say "FAILED: $2" >&2
    exit 1
}

# in_root LOG COMMAND [VAR=VALUE...]: a shell command in the checkout in the
# root, as root with nothing of this environment but a plain PATH and LANG.
in_root() {
    log=$1 cmd=$2
    shift 2
    env -i PATH="$path" LANG=C.UTF-8 HOME=/root "$@" chroot "$root" /bin/sh -c "cd $src && $cmd" </dev/null >>"$log" 2>&1
}

debs_size() { find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -printf '%s\n' | awk '{ s += $1; n++ } END { printf "%d packages, %.1f MB", n, s / 1e6 }'; }

"$repo/tools/install-packages.sh" freshroot >/dev/null

[ -n "$here" ] || { say "no VERSION_CODENAME in /etc/os-release: which release is this machine?" >&2; exit 1; }
url=$(mirror | head -n 1)
[ -n "$url" ] || { say "no $here 'deb' source in this machine's apt sources" >&2; exit 1; }

mkdir -p "$parent"
case $(cd "$parent" && pwd -P) in *[[:space:]]*)
    say "$parent has a space in its path; set FRESH_ROOT_DIR" >&2
    exit 1
    ;;
esac
room=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
[ "$room" -ge $((6 * 1024 * 1024)) ] || { say "$parent has $((room / 1024)) MB free, 6 GB needed; set FRESH_ROOT_DIR" >&2; exit 1; }
work=$(mktemp -d "$(cd "$parent" && pwd -P)/fresh-root.XXXXXX")
root=$work/root
say "Debian $debian ($release), commit $(git -C "$repo" log -1 --format='%h %s' "$head")"
say "root $root ($(df -h --output=avail "$parent" | tail -n 1 | tr -d ' ') free), mirror $url"

t=$(date +%s)
debootstrap --variant=minbase "$release" "$root" "$url" >"$work/debootstrap.log" 2>&1 ||
    fail "$work/debootstrap.log" "debootstrap"
say "debootstrap: $(debs_size) fetched, $(elapsed "$t")"

# The machine's Debian sources and the keys they name, so apt in the root
# reaches the same archives, security and updates included, each with the
# root's release in place of the machine's (bookworm-security becomes
# trixie-security). Sources of other releases and other vendors stay out, as
# on a fresh machine.
rm -f "$root/etc/apt/sources.list"
suite="[[:space:]]$here(-[a-z]+)?([[:space:]]|\$)"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -Eq "^[^#]*$suite" "$f" || continue
    sed -E "/^[^#]*$suite/ s/([[:space:]])$here(-[a-z]+)?/\1$release\2/g" "$f" \
        >"$root/etc/apt/sources.list.d/$(basename "$f")"
done
for key in $(cat "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/* 2>/dev/null |
    grep -oiE '(signed-by[:=][[:space:]]*)/[^] ,]+' | sed -E 's/^[^/]*//'); do
    [ -f "$key" ] && [ ! -e "$root$key" ] && install -D -m 644 "$key" "$root$key"
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# As in sbuild and pbuilder: packages start no services in the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

for m in proc sys dev dev/pts dev/shm; do
    mount --bind "/$m" "$root/$m"
    mount --make-private "$root/$m"
done

mkdir -p "$root$(dirname "$src")"
git clone --quiet --no-hardlinks "$repo" "$root$src"
git -C "$root$src" checkout --quiet --detach "$head"

# The commands exactly as the README of that commit has them.
commands=$(awk '/^## / { inside = ($0 == "## Set-up on a fresh Debian 12 or 13 machine") }
                inside && /^    [^ ]/ { sub(/^    /, ""); print }' "$root$src/README.md")
test_command=$(printf '%s\n' "$commands" | grep 'ctest' || true)
run_command=$(printf '%s\n' "$commands" | grep 'run-with-simulator' || true)
[ -n "$test_command" ] && [ "$(printf '%s\n' "$test_command" | wc -l)" -eq 1 ] ||
    { say "README.md: no single test command (with ctest) in its set-up section" >&2; exit 1; }
[ -n "$run_command" ] && [ "$(printf '%s\n' "$run_command" | wc -l)" -eq 1 ] ||
    { say "README.md: no single run command (with run-with-simulator) in its set-up section" >&2; exit 1; }

say "test command: $test_command"
t=$(date +%s)
before=$(debs_size)
status=0
in_root "$work/test.log" "$test_command" || status=$?
grep -E '^(Need to get|Fetched) ' "$work/test.log" | sed 's/^/  apt: /' || true
[ "$status" -eq 0 ] || fail "$work/test.log" "the README's test command exited with $status after $(elapsed "$t")"
grep -E '^[0-9]+% tests passed' "$work/test.log" | sed 's/^/  ctest: /' || true
say "test command passed in $(elapsed "$t") (apt cache before: $before; after: $(debs_size))"
# This release's compiler and Qt headers must find nothing to warn of.
warnings=$(grep -E '^[^ ]+:[0-9]+:([0-9]+:)? warning: ' "$work/test.log" || true)
[ -z "$warnings" ] || { printf '%s\n' "$warnings" | head -n 40; fail "" "the build warned $(printf '%s\n' "$warnings" | wc -l) times"; }
say "the build gave no warning ($(chroot "$root" g++ --version | head -n 1), Qt $(chroot "$root" dpkg-query -W -f='${Version}' libqt6core6t64 libqt6core6 2>/dev/null | grep -m 1 .))"

say "run command: $run_command"
t=$(date +%s)
# The root's own X server; tools to look at it from inside the root.
missing=
for p in xvfb xdotool; do
    chroot "$root" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    env -i PATH="$path" LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y $missing \
        </dev/null >>"$work/x.log" 2>&1 || fail "$work/x.log" "installing$missing in the root"
    grep -E '^Need to get ' "$work/x.log" | sed "s/^/  apt ($missing ): /" || true
fi
# A display number no X server of this machine uses: the chroot has its own
# /tmp, but the abstract sockets are shared.
display=100
while grep -q "@/tmp/.X11-unix/X$display\$" /proc/net/unix || [ -e "/tmp/.X$display-lock" ] ||
    [ -e "/tmp/.X11-unix/X$display" ]; do
    display=$((display + 1))
done
env -i PATH="$path" chroot "$root" Xvfb ":$display" -nolisten tcp -screen 0 1024x768x24 </dev/null >>"$work/x.log" 2>&1 &
xvfb=$!
for i in $(seq 100); do
    [ -S "$root/tmp/.X11-unix/X$display" ] && break
    kill -0 "$xvfb" 2>/dev/null && [ "$i" -lt 100 ] || fail "$work/x.log" "Xvfb :$display did not start in the root"
    sleep 0.1
done
x() { env -i PATH="$path" DISPLAY=":$display" chroot "$root" "$@" </dev/null 2>>"$work/x.log"; }

in_root "$work/run.log" "$run_command" DISPLAY=":$display" &
run=$!
port='' window=''
for _ in $(seq 600); do
    kill -0 "$run" 2>/dev/null || { wait "$run" && status=0 || status=$?; fail "$work/run.log" "the README's run command ended by itself with $status"; }
    [ -n "$port" ] || port=$(grep -oE '^Type this port into seriellogg: /dev/pts/[0-9]+' "$work/run.log" || true)
    [ -n "$window" ] || window=$(x xdotool search --onlyvisible --name "^$title\$" | head -n 1 || true)
    [ -n "$port" ] && [ -n "$window" ] && break
    sleep 0.5
done
[ -n "$port" ] || fail "$work/run.log" "no line 'Type this port into seriellogg: /dev/pts/N' in 5 minutes"
[ -n "$window" ] || fail "$work/run.log" "no window titled '$title' in 5 minutes"
grep -E '^(Need to get|Fetched) ' "$work/run.log" | sed 's/^/  apt: /' || true
say "simulator: $port"
say "window '$(x xdotool getwindowname "$window")' shown, $(x xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: //p')"

# The program ends as on a kill; the simulator must end with it.
program=$(x xdotool getwindowpid "$window" || true)
[ -n "$program" ] && [ "$(readlink "/proc/$program/root")" = "$root" ] ||
    fail "$work/run.log" "no process of the root behind the window ($program)"
kill -TERM "$program"
status=0
wait "$run" || status=$?
[ "$status" -eq 143 ] || fail "$work/run.log" "the run command exited with $status after a kill of the program, not 143"
for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && [ "$(cat "$p/comm" 2>/dev/null)" = nmea-sim ] &&
        fail "$work/run.log" "nmea-sim still runs after the program ended"
done
kill -TERM "$xvfb"
wait "$xvfb" || true
say "run command passed in $(elapsed "$t"): the program ended with 143 on a kill, the simulator with it"

[ -n "$package" ] || exit 0
# A package built elsewhere, installed as a user installs it: apt-get fetches
# what it depends on from this release.
say "package: $(basename "$package")"
t=$(date +%s)
deb=/tmp/$(basename "$package")
cp "$package" "$root$deb"
env -i PATH="$path" LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y "$deb" \
    </dev/null >>"$work/package.log" 2>&1 || fail "$work/package.log" "apt-get install $deb in the root"
say "installed with apt-get: $(chroot "$root" dpkg-query -W -f='${Package} ${Version}, depends ${Depends}' seriellogg)"
in_root "$work/package.log" "./tools/install-packages.sh package && lintian --fail-on error,warning --display-info $deb" ||
    fail "$work/package.log" "lintian of Debian $debian rejects $(basename "$package")"
say "lintian $(chroot "$root" dpkg-query -W -f='${Version}' lintian) accepts it"
# It records there: the shipped program's suite, on this release's X server
# and compositor, drives the installed program.
in_root "$work/package.log" "ctest --test-dir build -R '^tst_program\$' --output-on-failure" \
    SERIELLOGG_PROGRAM=/usr/bin/seriellogg || fail "$work/package.log" "tst_program on the installed program"
grep -E '^[0-9]+% tests passed' "$work/package.log" | sed 's/^/  ctest: /' || true
say "package passed in $(elapsed "$t"): installed, lintian-clean, and tst_program passed on /usr/bin/seriellogg"
