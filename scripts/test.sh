#!/usr/bin/env bash
# Builds and runs every test: the unit tests in a plain tree and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets for a bounded time, the integration and end-to-end
# tests under Xvfb; it builds the benchmarks without running them. Ends with CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== sanitizer tree (AddressSanitizer + UndefinedBehaviorSanitizer): unit tests"
cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANDREL_SANITIZE=ON \
  -DVANDREL_TEST_BUILD=ON >/dev/null
cmake --build "$root/build/asan" -j "$jobs"
ctest --test-dir "$root/build/asan" -L unit -j "$jobs" --timeout 600

echo "== fuzz tree (clang-14, libFuzzer)"
cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DVANDREL_FUZZ=ON >/dev/null
cmake --build "$root/build/fuzz" -j "$jobs" --target fuzz_targets

echo "== test tree: every test"
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANDREL_TEST_BUILD=ON -DVANDREL_FUZZ_DIR="$root/build/fuzz/fuzz" >/dev/null
cmake --build "$root/build/test" -j "$jobs"
ctest --test-dir "$root/build/test" -j "$jobs" --timeout 900
