#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan), writes their
# seed corpora from data/ and runs each target for SECONDS (default 60).
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
# Targets (default: all that the build makes): script expression settings
# language textdb rsdb qxdb lintabcsv funcdefs menutables profile menudecl
# replies update recording hex qxee rtcblock tapparse dbtext.
# What a run finds is kept in the build folder: the growing corpus in
# fuzz/corpus/TARGET, an input that crashed in fuzz/crashes/TARGET/ (replay it
# with the target and the file). A target that crashed is a fault (exit 1); a
# target that could not start or run (exit 1 too) is named apart from them.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
BUILD=$(realpath -m "${BUILD:-build-fuzz}")

bash scripts/deps.sh
missing=()
for p in clang libclang-rt-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
    --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIO_FUZZ=ON -DTARVIO_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target tarvio_fuzz

if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$BUILD"/fuzz/tarvio_fuzz_*; do
    t=${exe##*/tarvio_fuzz_}
    [ -f "$exe" ] && [ -x "$exe" ] && [ "$t" != seeds ] && targets+=("$t")
  done
fi

faults=() unstarted=()
for t in "${targets[@]}"; do
  exe="$BUILD/fuzz/tarvio_fuzz_$t"
  [ -x "$exe" ] || { echo "no fuzz target '$t'" >&2; exit 2; }
  corpus="$BUILD/fuzz/corpus/$t" crashes="$BUILD/fuzz/crashes/$t" seeds="$BUILD/fuzz/seeds/$t"
  # A target without seeds starts from an empty corpus.
  mkdir -p "$corpus" "$crashes" "$seeds"
  log="$BUILD/fuzz/$t.log"
  echo "== $t: $seconds s ($(ls "$seeds" | wc -l) seeds)"
  # The first folder takes what the run learns; the seeds are only read.
  status=0
  "$exe" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$log" | tr '\n' ' '
    echo "corpus $(ls "$corpus" | wc -l) files"
  elif grep -qE "Test unit written to|^SUMMARY: |ERROR: libFuzzer:|ERROR: AddressSanitizer" "$log"; then
    # libFuzzer writes the input of every crash, time-out and memory fault.
    echo "FAULT (exit $status): see $log and $crashes/"
    tail -n 30 "$log"
    faults+=("$t")
  else
    echo "COULD NOT RUN (exit $status, no fault found): see $log"
    tail -n 10 "$log"
    unstarted+=("$t")
  fi
done
[ ${#unstarted[@]} -eq 0 ] || echo "could not run: ${unstarted[*]}"
[ ${#faults[@]} -eq 0 ] || echo "fuzzing found faults in: ${faults[*]}"
[ ${#faults[@]} -eq 0 ] && [ ${#unstarted[@]} -eq 0 ] || exit 1
echo "no faults found"
