#!/bin/sh
# Configures a build directory with the flags that every script builds it
# with, so that scripts sharing a directory (demo.sh and test.sh share
# build/) never reconfigure or rebuild what another one built.
#   scripts/configure.sh DIR                   plain build
#   scripts/configure.sh DIR address|thread    sanitizer build
set -eu
cd "$(dirname "$0")/.."
build="${1:?usage: $0 DIR [address|thread]}"
sanitize="${2:-}"

# Line tables are enough for a backtrace or a sanitizer report, and cost
# far less to build than full debug information; the sanitizers' own advice
# is -O1.
case "$sanitize" in
    "") flags="-O2 -g1 -DNDEBUG" ;;
    address|thread) flags="-O1 -g1 -DNDEBUG" ;;
    *) echo "usage: $0 DIR [address|thread]" >&2; exit 2 ;;
esac
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
      -DKM90_WERROR=ON -DKM90_SANITIZE="$sanitize"
