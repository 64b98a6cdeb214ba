#!/bin/sh
# Runs every test under AddressSanitizer with UndefinedBehaviorSanitizer, and
# the suites that need no Qt widgets under ThreadSanitizer (Debian's Qt is
# not built for it, so it would report inside Qt's own libraries).
set -e
cd "$(dirname "$0")/.."
./tools/bootstrap.sh

cmake -S . -B build-asan -G Ninja -DSERIELLOGG_ASAN=ON
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -E bench_smoke

cmake -S . -B build-tsan -G Ninja -DSERIELLOGG_TSAN=ON
cmake --build build-tsan --target tst_threads tst_comport tst_textfile tst_linjekoe
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan-qt.supp" \
    ctest --test-dir build-tsan --output-on-failure -R '^(tst_threads|tst_comport|tst_textfile|tst_linjekoe)$'
