#!/bin/sh
# Builds the libFuzzer targets (fuzz preset: clang, AddressSanitizer,
# UndefinedBehaviorSanitizer), replays each one's seed corpus and regression
# fixtures through it, then fuzzes each in turn for a share of a bounded
# time: fuzz_convert (REG files through the converter), fuzz_pack_ini (any
# bytes as INI text for dovrin-pack --new, then the packed file as the
# template of that text edited) and fuzz_pack_reg (a REG file as the template
# of its own text and of that text edited, or, damaged, refused with the
# converter's fault). Exits non-zero on
# any crash, sanitizer report, broken check, timeout or memory limit hit.
# Findings go to a temporary directory, never into the repository.
#
# Environment (all optional):
#   DOVRIN_FUZZ_BUILD   build directory                        (default: build/fuzz)
#   DOVRIN_FUZZ_SECONDS length of the session, split in three (default: 120)
#   DOVRIN_FUZZ_JOBS    parallel fuzzing processes             (default: 4, at most nproc)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${DOVRIN_FUZZ_BUILD:-$root/build/fuzz}
seconds=${DOVRIN_FUZZ_SECONDS:-120}
cores=$(nproc 2>/dev/null || echo 1)
jobs=${DOVRIN_FUZZ_JOBS:-$((cores < 4 ? cores : 4))}
share=$(((seconds + 2) / 3))

# What the format bounds, per input: the converter's largest allocation is
# the section table of a 65,535-section file (768 KiB; key directories are
# read where they lie in the input), and the targets keep at most
# 160 KiB of INI text per input (the sink refuses the rest). The whole
# process, libFuzzer and the sanitizers' shadow included, peaked at 68 MiB
# (libFuzzer's peak_rss_mb) over 113 million runs of fuzz_convert.
# fuzz_pack_reg skips templates whose canonical file would pass 1 MiB, so
# that the writer's buffers, grown by half, stay below the 8 MiB limit. The
# pack targets' edit check (tests/pack_edits.cpp) holds the units of a text
# of up to 160 KiB twice, with a copy of each name: fuzz_pack_reg peaked at
# 119 MiB over 66,000 runs, hence the higher limit for the process.
limits="-rss_limit_mb=160 -malloc_limit_mb=8 -timeout=10"
# A small quarantine keeps the resident size meaningful: the default 256 MiB
# of freed blocks would dwarf the converter's own memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16:detect_leaks=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1"

cd "$root"
cmake --preset fuzz -B "$build"
cmake --build "$build" --target fuzz_convert fuzz_pack_ini fuzz_pack_reg

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# replay TARGET DIR...: every file under the directories that exist.
replay() {
    target=$1
    shift
    echo "== replaying $* through $target under the sanitizers"
    # shellcheck disable=SC2086
    find "$@" -type f -print0 2>/dev/null |
        xargs -0 "$build/fuzz/$target" $limits -artifact_prefix="$work/" \
            >"$work/replay-$target.log" 2>&1 ||
        { cat "$work/replay-$target.log"; echo "replay failed"; exit 1; }
    grep -c '^Running: ' "$work/replay-$target.log" | sed 's/^/inputs replayed: /'
}

# fuzz TARGET DICT SEEDS...: fuzzes for this target's share of the time.
fuzz() {
    target=$1
    dict=$2
    shift 2
    echo "== fuzzing $target for ${share}s with $jobs process(es)"
    mkdir "$work/corpus-$target" "$work/findings-$target"
    for seeds in "$@"; do
        cp "$seeds"/* "$work/corpus-$target/"
    done
    findings=$work/findings-$target
    # shellcheck disable=SC2086
    if ! "$build/fuzz/$target" "$work/corpus-$target" -dict="$dict" -max_len=4096 $limits \
        -fork="$jobs" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 \
        -max_total_time="$share" -print_final_stats=1 \
        -artifact_prefix="$findings/" >"$work/fuzz-$target.log" 2>&1; then
        tail -n 60 "$work/fuzz-$target.log"
        echo "fuzzing $target found a problem; the input was:"
        for finding in "$findings"/*; do
            [ -e "$finding" ] && od -A d -t x1 "$finding" | head -n 40
        done
        exit 1
    fi
    grep -E '^#[0-9]+' "$work/fuzz-$target.log" | tail -n 1
    if [ -n "$(ls -A "$findings")" ]; then
        echo "fuzzing $target left findings behind:"
        ls -l "$findings"
        exit 1
    fi
    echo "fuzzing $target: no findings"
}

replay fuzz_convert fuzz/corpus tests/crashers
replay fuzz_pack_ini fuzz/ini_corpus tests/pack_crashers/ini
replay fuzz_pack_reg fuzz/corpus fuzz/pack_reg_corpus tests/crashers tests/pack_crashers/reg
fuzz fuzz_convert fuzz/reg.dict fuzz/corpus
fuzz fuzz_pack_ini fuzz/ini.dict fuzz/ini_corpus
fuzz fuzz_pack_reg fuzz/reg.dict fuzz/corpus fuzz/pack_reg_corpus
