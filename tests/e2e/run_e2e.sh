#!/usr/bin/env bash
# Usage: run_e2e.sh TEST_DIR CACHE_DIR
# Runs the end-to-end tests; the ones that failed run once more, and only their second run
# decides. The first failure stays in the output: these tests drive a real web engine and X
# server, where a rare timing failure should be seen but should not hide the rest of the suite.
set -uo pipefail
tests=$1
cache=$2
pytest=(/usr/bin/python3 -m pytest -q -o "cache_dir=$cache" "$tests")
"${pytest[@]}" --cache-clear && exit 0
echo "== running the failed end-to-end tests once more"
"${pytest[@]}" --last-failed --last-failed-no-failures none
