#!/bin/sh
# Stores the launcher window's golden pictures anew from this build (default build/).
set -e
build="${1:-$(dirname "$0")/../../../build}"
cmake --build "$build" --target launcher_interface_window_tests
LAUNCHER_UPDATE_GOLDEN=1 "$build/tests/launcher/interface/launcher_interface_window_tests" \
  --gtest_filter='GoldenTest.*'
