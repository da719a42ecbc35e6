#!/usr/bin/env bash
# Chromium's app window on URL $1, with a fresh profile and no background traffic.
exec chromium --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --disable-default-apps --password-store=basic --user-data-dir="$HOME/chromium-profile" \
  --window-size=1440,960 --app="$1"
