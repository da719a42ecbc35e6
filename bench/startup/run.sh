#!/usr/bin/env bash
# Builds a Release shell whose hosted URL is the bench's local page and the bare WebKitGTK window,
# then runs the side-by-side start-up harness beside this repository (../shared/bench) on them and
# on Chromium's app window: time to the hosted page's load beacon and PSS, medians and ratios.
# Usage: bench/startup/run.sh [rounds]   (default 7). Run it where nothing else loads the machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-7}
harness="$root/../shared/bench"
if [ ! -f "$harness/startup.sh" ]; then
  echo "the start-up harness is not here: expected $harness/startup.sh" >&2
  exit 2
fi
build="$root/build/bench-startup"
source "$root/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" xvfb dbus chromium
# The update check goes to a closed local port, so that it neither waits on DNS nor finds a feed.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANDREL_BUILD_TESTS=OFF \
  -DVANDREL_HOSTED_URL=http://127.0.0.1:47899/ \
  -DVANDREL_UPDATE_ENDPOINT=https://127.0.0.1:9/desktop/current/updater.json >/dev/null
cmake --build "$build" --target vandrel-desktop
gcc -O2 -o "$build/bare-webkit" "$harness/bare-webkit.c" \
  $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
# The shell's hosted URL is compiled in: the wrapper drops the URL the harness appends.
cat >"$build/vandrel-bench" <<WRAP
#!/bin/sh
exec "$build/src/main/vandrel-desktop"
WRAP
chmod +x "$build/vandrel-bench"
exec bash "$harness/startup.sh" "$rounds" "bare=$build/bare-webkit" "vandrel=$build/vandrel-bench" \
  "chromium=bash $harness/chromium-app.sh"
