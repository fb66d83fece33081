#!/bin/sh
# Builds the benchmarks (optimised, in build-bench/) and runs every one of
# them; the last lines give each figure against its target. Arguments go to
# the benchmark program (--benchmark_filter=Discovery, say).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKM90_BUILD_BENCH=ON \
      -DKM90_BUILD_TESTS=OFF -DKM90_WERROR=ON >/dev/null
cmake --build build-bench --parallel --target km90_bench
QT_QPA_PLATFORM=offscreen build-bench/bench/km90_bench --benchmark_counters_tabular=true "$@"
