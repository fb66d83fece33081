#!/bin/sh
# Builds the benchmarks (optimised, in build-bench/) and runs every one of
# them; the last lines give each figure against its target. Arguments go to
# the benchmark program (--benchmark_filter=Discovery, say). The window runs
# on Qt's offscreen platform, or on the one QT_QPA_PLATFORM names; with
# --xvfb first, on xcb under a virtual X server (xvfb-run), as on a desktop.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKM90_BUILD_BENCH=ON \
      -DKM90_BUILD_TESTS=OFF -DKM90_WERROR=ON >/dev/null
cmake --build build-bench --parallel --target km90_bench
if [ "${1:-}" = "--xvfb" ]; then
    shift
    exec xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb \
        build-bench/bench/km90_bench --benchmark_counters_tabular=true "$@"
fi
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" build-bench/bench/km90_bench --benchmark_counters_tabular=true "$@"
