#!/bin/sh
# Installs what is needed, builds the program and the simulated meter
# (km90-sim), and nothing else, in build/ (configured as scripts/test.sh
# configures it, so neither rebuilds what the other built), and starts the
# two, the program connected to the meter. With a display the program runs
# there until its window is closed. Without one, both run under a virtual X
# display (Xvfb) until the program has connected (km90-sim's log shows the
# identity and the whole settings list read) and then for KM90_DEMO_SECONDS
# more (default 2) of live values, and a screenshot of the screen is saved
# as a PNG whose path is printed (KM90_SCREENSHOT, default
# build/km90-demo.png). Where XDG_RUNTIME_DIR is not set, the program gets
# a runtime directory of its own, removed at the end.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)

scripts/install-deps.sh
scripts/configure.sh build
cmake --build build --parallel --target km90 km90-sim

program="$top/build/app/km90"
sim="$top/build/sim/km90-sim"
seconds="${KM90_DEMO_SECONDS:-2}"
shot="${KM90_SCREENSHOT:-$top/build/km90-demo.png}"
work=$(mktemp -d "${TMPDIR:-/tmp}/km90-demo.XXXXXX")
sim_pid=""
sim_log=""

cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Qt warns without a runtime directory. The program's device claims are
# kept there too (km90-mutex), so this one sees only the demo's own.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    export XDG_RUNTIME_DIR
fi

# km90-sim lays out the meter's sysfs and device tree and prints where:
#   km90-sim: tree at DIR (KM90_SYSFS_ROOT=... KM90_DEV_ROOT=...)
# The program's hidraw provider finds the meter through those two variables.
if [ -x "$sim" ]; then
    # Without a display its log (--log) tells when the program has connected.
    [ -n "${DISPLAY:-}" ] || sim_log="$work/sim.log"
    "$sim" --exit-with-parent ${sim_log:+--log} > "$work/sim.log" 2>&1 &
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
# $work, turned into a PNG once the program has connected (the first
# connect tick comes 2 s after the start, then the identity and the
# settings are read) and shown live values for a while. Without km90-sim
# there is nothing to wait for but the first connect attempt.
export KM90_DEMO_PROGRAM="$program" KM90_DEMO_SECONDS="$seconds" KM90_DEMO_SIM_LOG="$sim_log"
xvfb-run --auto-servernum --server-args="-screen 0 1024x900x24 -fbdir $work" \
    sh -c '"$KM90_DEMO_PROGRAM" & pid=$!
           if [ -n "$KM90_DEMO_SIM_LOG" ]; then
               tries=0
               until grep -qx "km90-sim: sent param-info status 1 payload \[\]" "$KM90_DEMO_SIM_LOG"; do
                   tries=$((tries + 1))
                   if [ "$tries" -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
                       echo "The program did not connect to km90-sim." >&2
                       kill "$pid" 2>/dev/null; exit 1
                   fi
                   sleep 0.1
               done
           else
               sleep 3
           fi
           sleep "$KM90_DEMO_SECONDS"
           kill -0 "$pid" || exit 1
           cp "'"$work"'/Xvfb_screen0" "'"$work"'/screen.xwd"
           kill "$pid"; wait "$pid" 2>/dev/null; exit 0'
xwdtopnm "$work/screen.xwd" 2>/dev/null | pnmtopng > "$shot"
echo "Screenshot of the window: $shot"
