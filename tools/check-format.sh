#!/bin/sh
# Fails when a C++ source departs from the project's .clang-format. The
# format is Debian 12's clang-format's; another version may judge otherwise.
set -e
cd "$(dirname "$0")/.."
./tools/install-packages.sh format
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
