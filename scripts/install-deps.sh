#!/bin/sh
# Installs the Debian 12 packages the project builds, tests and runs with.
set -eu
packages="cmake g++ ninja-build pkg-config
 qt6-base-dev qt6-base-dev-tools libgl-dev
 xvfb xauth netpbm libx11-dev libxtst-dev
 libbenchmark-dev
 clang libclang-rt-14-dev"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing:$missing"
$sudo apt-get update -q
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
