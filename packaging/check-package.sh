#!/bin/sh
# Makes the Debian package from an already built tree (default ./build) and
# checks that it holds the program, the desktop entry, the icon and the
# AppStream metadata, that it depends on Debian's Qt 6 packages, and that the
# desktop entry and the metadata validate.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}

./tools/install-packages.sh package

rm -f "$build"/seriellogg_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/seriellogg_*.deb)

fail() { echo "package check: $*" >&2; exit 1; }
metainfo=usr/share/metainfo/io.github.seriellogg.Seriellogg.metainfo.xml
files=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in usr/bin/seriellogg usr/share/applications/seriellogg.desktop \
    usr/share/icons/hicolor/scalable/apps/seriellogg.svg "$metainfo"; do
    echo "$files" | grep -qx "\./$f" || fail "$deb lacks /$f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for p in libqt6widgets6 libqt6gui6 libqt6core6; do
    echo "$depends" | grep -Eq "(^|[ ,])$p( |,|$)" || fail "$deb does not depend on $p: $depends"
done

desktop-file-validate packaging/seriellogg.desktop
appstreamcli validate --no-net packaging/io.github.seriellogg.Seriellogg.metainfo.xml
# The installed tree too: the metadata's launchable must find its desktop entry.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
appstreamcli validate-tree --no-net "$tree"
echo "package check: $deb is complete and valid"
