#!/bin/sh
# Installs what is needed, builds everything and runs every test.
#   scripts/test.sh                 plain build in build/
#   scripts/test.sh --sanitize address|thread   sanitizer build in build-<kind>/
set -eu
cd "$(dirname "$0")/.."

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
    sanitize="${2:?--sanitize needs address or thread}"
fi

scripts/install-deps.sh

build="build${sanitize:+-$sanitize}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKM90_WERROR=ON -DKM90_SANITIZE="$sanitize"
cmake --build "$build" --parallel
ctest --test-dir "$build" --output-on-failure --no-tests=error --parallel "$(nproc)"
