#!/bin/sh
# Installs what is needed and builds everything. Starting the program against
# the simulated meter comes with the program itself.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel
echo "Built everything in build/. The program itself does not exist yet, so there is nothing to start."
