#!/usr/bin/env bash
# Builds the shell with its shipped settings and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_BUILD_TESTS=OFF
cmake --build "$root/build/release" --target vandrel-desktop
exec "$root/build/release/src/main/vandrel-desktop" "$@"
