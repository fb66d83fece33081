#!/bin/sh
# Installs what is needed, builds everything and runs every test.
#   scripts/test.sh                              plain build in build/
#   scripts/test.sh --sanitize address|thread    sanitizer build in build-<kind>/
#   scripts/test.sh --all                        the three in turn (CI)
# A run fails on a failing test and on any sanitizer report, also on one of
# a child process (km90-sim) whose exit no test looks at.
set -eu
cd "$(dirname "$0")/.."

kinds=""
case "${1:-}" in
    "") kinds="plain" ;;
    --sanitize)
        case "${2:-}" in
            address|thread) kinds="$2" ;;
            *) echo "--sanitize needs address or thread" >&2; exit 2 ;;
        esac ;;
    --all) kinds="plain address thread" ;;
    *) echo "usage: $0 [--sanitize address|thread | --all]" >&2; exit 2 ;;
esac

scripts/install-deps.sh

# The plain build shares build/ with scripts/demo.sh, configured alike.
run_suite() {
    kind="$1"
    if [ "$kind" = plain ]; then
        sanitize="" build="build"
    else
        sanitize="$kind" build="build-$kind"
    fi
    echo "=== $kind build in $build/"
    scripts/configure.sh "$build" "$sanitize"
    cmake --build "$build" --parallel
    reports="$build/sanitizer-reports"
    rm -f "$reports"/report.*
    status=0
    ctest --test-dir "$build" --output-on-failure --no-tests=error \
          --parallel "$(nproc)" || status=$?
    for report in "$reports"/report.*; do
        [ -e "$report" ] || continue
        echo "=== sanitizer report $report"
        cat "$report"
        status=1
    done
    return "$status"
}

for kind in $kinds; do
    run_suite "$kind"
done
