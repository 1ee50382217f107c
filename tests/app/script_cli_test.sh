#!/usr/bin/env bash
# tarvio script run as the shell runs scripts: its exit codes by how the run
# ended, the history and the file run last, and a run without a file.
source "$(dirname "$0")/lib.sh"
tarvio="$1"

mkdir -p "$work/s"
printf 'Body(result = 6 * 7)\n' >"$work/s/ok.qxs"
printf 'Body(a = 1\n  HALT\n  result = 5)\n' >"$work/s/halt.qxs"
printf 'Body(\n  a = 1\n  b = a / 0)\n' >"$work/s/fails.qxs"
printf 'Body(\n  x = y)\n' >"$work/s/bad.qxs"
printf 'Parameters (A, B)\nBody(result = TOSTRING(A + 1, "|", B))\n' >"$work/s/params.qxs"

# How a run ends, and its exit code: 0 only for a run that ended by itself.
while IFS='|' read -r name code pattern; do
  check "$name: exit $code" exits "$code" "$tarvio" script run "$work/s/$name.qxs"
  check "$name: says $pattern" grep -Eq -- "$pattern" "$work/out" "$work/err"
done <<'CASES'
ok|0|^42$
halt|1|Script stopped by HALT on line 2[.]
fails|1|Division by zero
bad|1|on line 2 column 7
missing|1|Unable to open
CASES

# No file given: the one run last (params.qxs, given here with its values).
check "no file and none run: usage" exits 2 env TARVIO_DATA_DIR="$work/fresh" TARVIO_CONFIG_DIR="$work/fresh-config" "$tarvio" script run
check "params run" exits 0 "$tarvio" script run "$work/s/params.qxs" 41 text
check "params: numbers and texts" grep -qx "42|text" "$work/out"
check "without a file the last one runs" exits 0 "$tarvio" script run
check "  with no parameters" grep -qx "1|" "$work/out"
check "the history holds the files, the newest first" \
  [ "$(head -2 "$work/data/qxscript.hst")" = "$work/s/params.qxs"$'\n'"$work/s/missing.qxs" ]
check "the setting names the file" has "^LastScriptFile +$work/s/params.qxs" "$("$tarvio" settings)"

finish
