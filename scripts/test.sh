#!/usr/bin/env bash
# Builds the program with its tests and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

# The script language, the menu reading, the description database, recording
# files, tapped traffic, HEX images and EEPROM backup files take text and
# bytes from outside: their tests run once more under AddressSanitizer and
# UBSan (the firmware's parsers and frames; its long runs over a line stay in
# the plain build).
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVIO_SANITIZE=ON -DTARVIO_GUI=OFF -DTARVIO_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs" --target tarvio_script_tests tarvio_config_tests tarvio_menu_tests \
  tarvio_measure_tests tarvio_firmware_tests tarvio_db_tests tarvio_script_userlib_tests
./build-asan/tests/script/tarvio_script_tests --gtest_brief=1
./build-asan/tests/script/tarvio_script_userlib_tests --gtest_brief=1
./build-asan/tests/config/tarvio_config_tests --gtest_brief=1
./build-asan/tests/menu/tarvio_menu_tests --gtest_brief=1
./build-asan/tests/measure/tarvio_measure_tests --gtest_brief=1
./build-asan/tests/firmware/tarvio_firmware_tests --gtest_brief=1 \
  --gtest_filter='HexImage.*:HexHistory.*:EepromLayout.*:BackupFile.*:AtmelFrameTest.*:NecFrameTest.*'
# The SQL client: rows, parameters and messages of SQLite and PostgreSQL.
TZ=Europe/Prague ./build-asan/tests/services/tarvio_db_tests --gtest_brief=1

# The link, the simulator and the menu over the link run threads (each
# simulated line has its own, the port is shared by connections): their
# tests run once more under ThreadSanitizer, which stops at the first race.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIO_TSAN=ON -DTARVIO_GUI=OFF -DTARVIO_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target tarvio_link_tests tarvio_sim_tests tarvio_menu_link_tests tarvio_pause_tests \
  tarvio_measure_thread_tests tarvio_measure_sim_tests tarvio_app_common_tests tarvio_app_script_run_tests tarvio_measure_userchannel_tests
# Two tests measure time windows of a few milliseconds, which the
# sanitizer's slowdown moves; they run in the plain build below.
timed=RawLineTest.ReadingEndsOnLengthTerminatorOrTime:TransactTest.InjectedFaultsEndInTheirResults
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
./build-tsan/tests/link/tarvio_link_tests --gtest_brief=1 --gtest_filter="-$timed"
./build-tsan/tests/sim/tarvio_sim_tests --gtest_brief=1
./build-tsan/tests/menu/tarvio_menu_link_tests --gtest_brief=1
# The pause counter of the measurement thread against the user-interface side.
./build-tsan/tests/core/tarvio_pause_tests --gtest_brief=1
# The measurement thread's pollers against the user-interface side, the
# settings changed under polling (SettingsUnderPolling) among them.
./build-tsan/tests/measure/tarvio_measure_thread_tests --gtest_brief=1
./build-tsan/tests/measure/tarvio_measure_sim_tests --gtest_brief=1
# A user channel evaluated on the poller while the session is read and edited.
./build-tsan/tests/measure/tarvio_measure_userchannel_tests --gtest_brief=1
# A logging station's database feeder beside the recording it sends.
TZ=Europe/Prague ./build-tsan/tests/app/common/tarvio_app_common_tests --gtest_brief=1
# A session's script on the shell's worker over the session's connection,
# the poller resting meanwhile.
./build-tsan/tests/app/common/tarvio_app_script_run_tests --gtest_brief=1
unset TSAN_OPTIONS

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIO_TESTS=ON -DTARVIO_WERROR=ON >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 300

# The Debian packages of the tree just tested (no second build): what they
# hold and depend on, and the programs, manual page and completion run from
# a temporary root they were unpacked into.
BUILD=build-test OUT=build-test/packages bash scripts/package.sh >/dev/null
bash tests/package/package_test.sh build-test/packages
