#!/bin/sh
# Runs every test under AddressSanitizer with UndefinedBehaviorSanitizer, and
# the thread checks that need only the standard library under
# ThreadSanitizer: Debian's Qt is not built for it, and QtTest's own watchdog
# thread shows as a race on every test function's stack, so a suppression
# wide enough to silence it would hide our races too.
set -e
cd "$(dirname "$0")/.."
./tools/bootstrap.sh

cmake -S . -B build-asan -G Ninja -DSERIELLOGG_ASAN=ON
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions="$(pwd)/tools/lsan.supp" ctest --test-dir build-asan --output-on-failure -E bench_smoke

cmake -S . -B build-tsan -G Ninja -DSERIELLOGG_TSAN=ON
cmake --build build-tsan --target tst_threads
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan --output-on-failure -R '^tst_threads$'
