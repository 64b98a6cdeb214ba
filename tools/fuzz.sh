#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (seconds, default 60) from the seed corpus in fuzz/corpus.
set -e
cd "$(dirname "$0")/.."
seconds=${1:-60}
./tools/install-packages.sh fuzz
out=build-fuzz
mkdir -p "$out"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Iplatform -Icomport -Isrc"
clang++ $flags fuzz/fuzz_codepage.cpp platform/codepage.cpp -o "$out/fuzz_codepage"
clang++ $flags fuzz/fuzz_lines.cpp comport/linesplitter.cpp -o "$out/fuzz_lines"
for target in codepage lines; do
    work="$out/corpus-$target"
    mkdir -p "$work"
    cp fuzz/corpus/$target/* "$work/"
    "$out/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 "$work"
done
