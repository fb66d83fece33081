#!/bin/sh
# Builds the benchmarks (optimised, in build-bench/) and runs every one of
# them; the last lines give each figure against its target, then the load
# average. Exits non-zero when any target of the benchmarks run is MISSED
# (a figure off its target, or not measured) or the benchmarks fail.
# Options, before the benchmark program's own arguments
# (--benchmark_filter=Discovery, say):
#   --xvfb     the window on xcb under a virtual X server (xvfb-run), as on a
#              desktop; otherwise on Qt's offscreen platform, or the one
#              QT_QPA_PLATFORM names
#   --load N   N busy processes (an endless shell loop each) run beside it,
#              the run under load
set -eu
cd "$(dirname "$0")/.."
xvfb=0
load=0
while [ $# -gt 0 ]; do
    case "$1" in
        --xvfb) xvfb=1; shift ;;
        --load) load="$2"; shift 2 ;;
        *) break ;;
    esac
done
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKM90_BUILD_BENCH=ON \
      -DKM90_BUILD_TESTS=OFF -DKM90_WERROR=ON >/dev/null
cmake --build build-bench --parallel --target km90_bench

busy=""
stop_load() {
    for pid in $busy; do kill "$pid" 2>/dev/null || true; done
}
trap stop_load EXIT INT TERM
i=0
while [ "$i" -lt "$load" ]; do
    sh -c 'while :; do :; done' &
    busy="$busy $!"
    i=$((i + 1))
done
[ "$load" -gt 0 ] && sleep 10 # let the load average rise
echo "load average before: $(cat /proc/loadavg) ($load busy processes)"
status=0
if [ "$xvfb" = 1 ]; then
    xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb \
        build-bench/bench/km90_bench --benchmark_counters_tabular=true "$@" || status=$?
else
    QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" \
        build-bench/bench/km90_bench --benchmark_counters_tabular=true "$@" || status=$?
fi
echo "load average after: $(cat /proc/loadavg)"
[ "$status" -eq 0 ] || echo "bench: targets missed or not measured (exit status $status)" >&2
exit "$status"
