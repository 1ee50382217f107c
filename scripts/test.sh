#!/usr/bin/env bash
# Builds the program with its tests and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

# The script language and the menu reading take text and bytes from outside:
# their tests run once more under AddressSanitizer and UBSan.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVIO_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs" --target tarvio_script_tests tarvio_config_tests tarvio_menu_tests
./build-asan/tests/script/tarvio_script_tests --gtest_brief=1
./build-asan/tests/config/tarvio_config_tests --gtest_brief=1
./build-asan/tests/menu/tarvio_menu_tests --gtest_brief=1

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIO_TESTS=ON >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 300
