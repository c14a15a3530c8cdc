#!/bin/sh
# Builds the libFuzzer target (fuzz preset: clang, AddressSanitizer,
# UndefinedBehaviorSanitizer), replays the seed corpus and every regression
# fixture through it, then fuzzes for a bounded time. Exits non-zero on any
# crash, sanitizer report, broken check, timeout or memory limit hit.
# Findings go to a temporary directory, never into the repository.
#
# Environment (all optional):
#   DOVRIN_FUZZ_BUILD   build directory            (default: build/fuzz)
#   DOVRIN_FUZZ_SECONDS length of the session      (default: 120)
#   DOVRIN_FUZZ_JOBS    parallel fuzzing processes (default: 4, at most nproc)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${DOVRIN_FUZZ_BUILD:-$root/build/fuzz}
seconds=${DOVRIN_FUZZ_SECONDS:-120}
cores=$(nproc 2>/dev/null || echo 1)
jobs=${DOVRIN_FUZZ_JOBS:-$((cores < 4 ? cores : 4))}

# What the format bounds, per input: the converter's largest allocation is
# the section table of a 65,535-section file (768 KiB; key directories are
# read where they lie in the input), and the target keeps at most
# 160 KiB of INI text per input (its sink refuses the rest). The whole
# process, libFuzzer and the sanitizers' shadow included, peaked at 68 MiB
# (libFuzzer's peak_rss_mb) over 113 million runs.
limits="-rss_limit_mb=96 -malloc_limit_mb=8 -timeout=10"
# A small quarantine keeps the resident size meaningful: the default 256 MiB
# of freed blocks would dwarf the converter's own memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16:detect_leaks=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1"

cd "$root"
cmake --preset fuzz -B "$build"
cmake --build "$build" --target fuzz_convert
fuzzer=$build/fuzz/fuzz_convert

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

echo "== replaying fuzz/corpus and tests/crashers under the sanitizers"
# shellcheck disable=SC2086
find fuzz/corpus tests/crashers -type f -print0 2>/dev/null |
    xargs -0 "$fuzzer" $limits -artifact_prefix="$work/" >"$work/replay.log" 2>&1 ||
    { cat "$work/replay.log"; echo "replay failed"; exit 1; }
grep -c '^Running: ' "$work/replay.log" | sed 's/^/inputs replayed: /'

echo "== fuzzing for ${seconds}s with $jobs process(es)"
mkdir "$work/corpus" "$work/findings"
cp fuzz/corpus/* "$work/corpus/"
# shellcheck disable=SC2086
if ! "$fuzzer" "$work/corpus" -dict=fuzz/reg.dict -max_len=4096 $limits \
    -fork="$jobs" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 \
    -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/findings/" >"$work/fuzz.log" 2>&1; then
    tail -n 60 "$work/fuzz.log"
    echo "fuzzing found a problem; the input was:"
    for finding in "$work/findings"/*; do
        [ -e "$finding" ] && od -A d -t x1 "$finding" | head -n 40
    done
    exit 1
fi
grep -E '^#[0-9]+' "$work/fuzz.log" | tail -n 1
if [ -n "$(ls -A "$work/findings")" ]; then
    echo "fuzzing left findings behind:"
    ls -l "$work/findings"
    exit 1
fi
echo "fuzzing: no findings"
