#!/bin/sh
# Installs what is needed, builds everything, starts the simulated meter
# (km90-sim) and the program connected to it. With a display the program
# runs there until its window is closed. Without one, both run under a
# virtual X display (Xvfb) for KM90_DEMO_SECONDS (default 8), and a
# screenshot of the screen is saved as a PNG whose path is printed
# (KM90_SCREENSHOT, default build/km90-demo.png).
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel

program="$top/build/app/km90"
sim="$top/build/sim/km90-sim"
seconds="${KM90_DEMO_SECONDS:-8}"
shot="${KM90_SCREENSHOT:-$top/build/km90-demo.png}"
work=$(mktemp -d "${TMPDIR:-/tmp}/km90-demo.XXXXXX")
sim_pid=""

cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# km90-sim lays out the meter's sysfs and device tree and prints where:
#   km90-sim: tree at DIR (KM90_SYSFS_ROOT=... KM90_DEV_ROOT=...)
# The program's hidraw provider finds the meter through those two variables.
if [ -x "$sim" ]; then
    "$sim" --exit-with-parent > "$work/sim.log" 2>&1 &
    sim_pid=$!
    tries=0
    until grep -q "KM90_DEV_ROOT=" "$work/sim.log" 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 50 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
            cat "$work/sim.log" >&2
            echo "km90-sim did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
    KM90_SYSFS_ROOT=$(sed -n 's/.*KM90_SYSFS_ROOT=\([^ )]*\).*/\1/p' "$work/sim.log" | head -n 1)
    KM90_DEV_ROOT=$(sed -n 's/.*KM90_DEV_ROOT=\([^ )]*\).*/\1/p' "$work/sim.log" | head -n 1)
    export KM90_SYSFS_ROOT KM90_DEV_ROOT
    head -n 1 "$work/sim.log"
else
    echo "No km90-sim in build/sim: the program runs without a meter." >&2
fi

if [ -n "${DISPLAY:-}" ]; then
    "$program"
    exit 0
fi

# No display: a virtual one whose frame buffer Xvfb keeps as an XWD file in
# $work, turned into a PNG once the program had time to connect.
export KM90_DEMO_PROGRAM="$program" KM90_DEMO_SECONDS="$seconds"
xvfb-run --auto-servernum --server-args="-screen 0 1024x900x24 -fbdir $work" \
    sh -c '"$KM90_DEMO_PROGRAM" & pid=$!
           sleep "$KM90_DEMO_SECONDS"
           kill -0 "$pid" || exit 1
           cp "'"$work"'/Xvfb_screen0" "'"$work"'/screen.xwd"
           kill "$pid"; wait "$pid" 2>/dev/null; exit 0'
xwdtopnm "$work/screen.xwd" 2>/dev/null | pnmtopng > "$shot"
echo "Screenshot of the window: $shot"
