#!/bin/sh
# Makes the Debian package from an already built tree (default ./build) and
# checks that it holds the program, the desktop entry, the icon, the AppStream
# metadata, the copyright file, the changelog and the manual page, that it
# depends on Debian's Qt 6 packages and recommends the Wayland plugin, that
# the desktop entry, the metadata and the manual page validate, and that
# lintian finds no error and no warning in it.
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
    usr/share/icons/hicolor/scalable/apps/seriellogg.svg "$metainfo" \
    usr/share/doc/seriellogg/copyright usr/share/doc/seriellogg/changelog.gz \
    usr/share/man/man1/seriellogg.1.gz; do
    echo "$files" | grep -qx "\./$f" || fail "$deb lacks /$f"
done
depends=$(dpkg-deb -f "$deb" Depends)
# Built on Debian 13, QtCore's package has the name of its 64-bit time_t
# build, libqt6core6t64 (which provides libqt6core6 there).
for p in libqt6widgets6 libqt6gui6 libqt6core6; do
    echo "$depends" | grep -Eq "(^|[ ,])$p(t64)?( |,|$)" || fail "$deb does not depend on $p: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "$recommends" | grep -Eq "(^|[ ,])qt6-wayland( |,|$)" ||
    fail "$deb does not recommend qt6-wayland: '$recommends'"

desktop-file-validate packaging/seriellogg.desktop
appstreamcli validate --no-net packaging/io.github.seriellogg.Seriellogg.metainfo.xml
# The manual page as lintian reads it: groff must warn of nothing.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l packaging/seriellogg.1 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "packaging/seriellogg.1: $warnings"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
# The installed tree too: the metadata's launchable must find its desktop entry.
appstreamcli validate-tree --no-net "$tree"
# The changelog's latest entry is the release being packaged.
gzip -dc "$tree/usr/share/doc/seriellogg/changelog.gz" >"$tree/changelog"
released=$(dpkg-parsechangelog -l "$tree/changelog" -S Version)
version=$(dpkg-deb -f "$deb" Version)
[ "$released" = "$version" ] || fail "the changelog's latest version is $released, the package's $version"

# Errors and warnings fail, info tags are shown; the overrides shipped in the
# package are honoured. On failure, lintian again to explain what it found.
if ! lintian --fail-on error,warning --display-info "$deb"; then
    lintian --info "$deb" || true
    fail "lintian rejects $deb"
fi
echo "package check: $deb is complete and valid"
