#!/bin/sh
# Builds the libFuzzer targets (fuzz/, clang with ASan+UBSan) in build-fuzz/
# (warnings do not fail this build: the gcc builds of scripts/test.sh do)
# and runs each one on its corpus, several at a time (one per core).
#   scripts/fuzz.sh                    every target for 60 s
#   scripts/fuzz.sh --seconds 10       every target for 10 s (CI)
#   scripts/fuzz.sh --runs 10000000    every target for that many inputs
#   scripts/fuzz.sh --target NAME ...  only NAME (may be given more than once)
#   scripts/fuzz.sh --merge            fold what the runs found into the
#                                      committed corpus, kept small (no fuzzing)
# The committed corpus in fuzz/corpus/<target>/ is only read; what a run
# finds goes to build-fuzz/corpus/<target>/, which later runs go on from. A
# finding (crash, sanitizer report, failed check, leak, time-out) is saved
# as build-fuzz/findings/<target>-*, its report is printed, and the script
# fails. Each target prints one line "fuzz <target>: N runs in S s".
set -eu
cd "$(dirname "$0")/.."

seconds=60
runs=""
targets=""
merge=""
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="${2:?--seconds needs a number}"; shift 2 ;;
        --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
        --target) targets="$targets ${2:?--target needs a name}"; shift 2 ;;
        --merge) merge=1; shift ;;
        *) echo "usage: $0 [--seconds N | --runs N] [--target NAME]... [--merge]" >&2; exit 2 ;;
    esac
done
[ -n "$targets" ] || targets=$(ls fuzz/corpus)

scripts/install-deps.sh

build=build-fuzz
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DKM90_BUILD_FUZZ=ON -DKM90_BUILD_TESTS=OFF -DKM90_WERROR=OFF >/dev/null
cmake --build "$build" --parallel --target km90_fuzz

mkdir -p "$build/findings" "$build/logs"
for target in $targets; do
    mkdir -p "$build/corpus/$target"
done

if [ -n "$merge" ]; then
    for target in $targets; do
        kept="fuzz/corpus/$target"
        merged="$build/merged/$target"
        rm -rf "$merged"; mkdir -p "$merged"
        "$build/fuzz/$target" -merge=1 "$merged" "$kept" "$build/corpus/$target" \
            >"$build/logs/$target.merge" 2>&1
        rm -f "$kept"/*
        cp "$merged"/* "$kept"/
        echo "fuzz $target: $(ls "$kept" | wc -l) inputs kept"
    done
    exit 0
fi

if [ -n "$runs" ]; then limit="-runs=$runs"; else limit="-max_total_time=$seconds"; fi
# A smaller quarantine than ASan's 256 MB keeps a long run's memory flat; it
# still holds millions of this code's short-lived reports.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=32}"

run_target() {
    target="$1"
    log="$build/logs/$target.log"
    status=0
    # fuzz/<target>.flags: more libFuzzer flags for that target, one line.
    flags=""
    [ -f "fuzz/$target.flags" ] && flags=$(head -n 1 "fuzz/$target.flags")
    # shellcheck disable=SC2086
    "$build/fuzz/$target" "$limit" -timeout=10 -print_final_stats=1 $flags \
        -artifact_prefix="$build/findings/$target-" \
        "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
    if [ "$status" -ne 0 ]; then
        echo "fuzz $target: FINDING (exit $status) after ${units:-?} runs; report:"
        grep -v '^#' "$log" | tail -60
        return 1
    fi
    echo "fuzz $target: ${units:-?} runs in ${took:-?} s"
}

# One target per core at a time; the exit status tells of any finding.
jobs=$(nproc)
failed=0
pids=""
count=0
for target in $targets; do
    run_target "$target" &
    pids="$pids $!"
    count=$((count + 1))
    if [ "$count" -ge "$jobs" ]; then
        for pid in $pids; do wait "$pid" || failed=1; done
        pids="" count=0
    fi
done
for pid in $pids; do wait "$pid" || failed=1; done
exit "$failed"
