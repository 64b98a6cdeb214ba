#!/bin/sh
# Installs the Debian packages the build and the tests need, if missing.
exec "$(dirname "$0")/install-packages.sh" build test
