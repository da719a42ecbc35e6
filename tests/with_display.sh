#!/usr/bin/env bash
# Usage: with_display.sh WIDTHxHEIGHT command...
# Runs the command on a private Xvfb screen with its own D-Bus session. Xvfb picks a free display
# number itself (-displayfd), so tests that start at the same time never race for one. It never
# resets (-noreset): a reset after the last client leaves refuses the next one for a moment.
set -euo pipefail
size=$1
shift
fifo_dir=$(mktemp -d)
trap 'kill "${xvfb_pid:-}" 2>/dev/null || true; wait "${xvfb_pid:-}" 2>/dev/null || true; rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb_pid=$!
if ! read -r -t 30 number <"$fifo_dir/display"; then
  echo "Xvfb did not start:" >&2
  cat "$fifo_dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
# The display number comes once the server listens; wait until it also answers a client.
for _ in $(seq 1 300); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
dbus-run-session -- "$@"
