#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan), writes their
# seed corpora from data/ and runs each target for SECONDS (default 60).
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
# Targets: script expression settings language textdb rsdb funcdefs
# menutables profile menudecl replies update hex qxee (default: all). What a run finds is kept in
# the build folder: the growing corpus in fuzz/corpus/TARGET, an input that
# crashed in fuzz/crashes/TARGET/ (replay it with the target and the file).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(script expression settings language textdb rsdb funcdefs menutables profile menudecl replies update hex qxee)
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

failed=()
for t in "${targets[@]}"; do
  exe="$BUILD/fuzz/tarvio_fuzz_$t"
  [ -x "$exe" ] || { echo "no fuzz target '$t'" >&2; exit 2; }
  corpus="$BUILD/fuzz/corpus/$t" crashes="$BUILD/fuzz/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  echo "== $t: $seconds s"
  # The first folder takes what the run learns; the seeds are only read.
  if "$exe" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$corpus" "$BUILD/fuzz/seeds/$t" >"$BUILD/fuzz/$t.log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$BUILD/fuzz/$t.log" | tr '\n' ' '
    echo "corpus $(ls "$corpus" | wc -l) files"
  else
    echo "FAILED: see $BUILD/fuzz/$t.log and $crashes/"
    tail -n 30 "$BUILD/fuzz/$t.log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "no faults found"
