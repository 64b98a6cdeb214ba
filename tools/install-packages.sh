#!/bin/sh
# Installs the Debian packages of the kinds named (see tools/packages.txt)
# that are missing, with sudo when not run as root.
set -e
list="$(dirname "$0")/packages.txt"
wanted=""
for kind in "$@"; do
    line=$(grep "^$kind:" "$list") || { echo "no kind '$kind' in $list" >&2; exit 64; }
    wanted="$wanted ${line#*:}"
done
missing=""
for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y $missing
