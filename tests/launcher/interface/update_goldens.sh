#!/bin/sh
# Stores the launcher window's golden pictures anew from this build (default build/). The pairs
# under data/anti_aliasing are fixtures of the picture comparison's own test and stay as they are.
set -e
build="${1:-$(dirname "$0")/../../../build}"
cmake --build "$build" --target launcher_interface_window_tests
LAUNCHER_UPDATE_GOLDEN=1 "$build/tests/launcher/interface/launcher_interface_window_tests" \
  --gtest_filter='GoldenTest.*'
