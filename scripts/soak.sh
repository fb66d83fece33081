#!/bin/sh
# The hot-plug soak (tests/soak) for many cycles, under AddressSanitizer and
# UndefinedBehaviorSanitizer with LeakSanitizer, in build-address/ (as
# scripts/test.sh --sanitize address builds it).
#   scripts/soak.sh          1000 cycles (about 20 minutes)
#   scripts/soak.sh 50       50 cycles
set -eu
cd "$(dirname "$0")/.."
cycles="${1:-1000}"
scripts/install-deps.sh
scripts/configure.sh build-address address >/dev/null
cmake --build build-address --parallel --target tst_Soak km90-sim
reports=build-address/sanitizer-reports
rm -f "$reports"/report.*
status=0
# QtTest ends a test function after 5 minutes unless told otherwise.
QT_QPA_PLATFORM=offscreen KM90_SOAK_CYCLES="$cycles" QTEST_FUNCTION_TIMEOUT=$((cycles * 10000 + 60000)) \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$PWD/$reports/report" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/$reports/report" \
    build-address/tests/soak/tst_Soak || status=$?
for report in "$reports"/report.*; do
    [ -e "$report" ] || continue
    echo "=== sanitizer report $report"
    cat "$report"
    status=1
done
exit "$status"
