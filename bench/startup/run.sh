#!/usr/bin/env bash
# Builds a Release shell whose hosted URL is the bench's local page and the bare WebKitGTK window,
# then compares their start-up side by side (and Chromium's app window, where it is installed).
# Usage: bench/startup/run.sh [rounds]   (default 7)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-7}
build="$root/build/bench-startup"
source "$root/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" xvfb dbus chromium
# The update check goes to a closed local port, so that it neither waits on DNS nor finds a feed.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANDREL_BUILD_TESTS=OFF \
  -DVANDREL_HOSTED_URL=http://127.0.0.1:47899/ \
  -DVANDREL_UPDATE_ENDPOINT=https://127.0.0.1:9/desktop/current/updater.json >/dev/null
cmake --build "$build" --target vandrel-desktop
gcc -O2 -o "$build/bare-webkit" "$root/bench/startup/bare_webkit.c" \
  $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
# The shell's hosted URL is compiled in: the wrapper drops the URL the harness appends.
cat >"$build/vandrel-bench" <<WRAP
#!/bin/sh
exec "$build/src/main/vandrel-desktop"
WRAP
chmod +x "$build/vandrel-bench"
candidates=("bare=$build/bare-webkit" "vandrel=$build/vandrel-bench")
if command -v chromium >/dev/null; then  # Debian's chromium, installed above
  candidates+=("chromium=bash $root/bench/startup/chromium_app.sh")
fi
exec python3 "$root/bench/startup/compare.py" --rounds "$rounds" "${candidates[@]}"
