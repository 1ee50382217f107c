#!/usr/bin/env bash
# tarvio script package: a package made, shown, installed into the user's
# data folder (its script then runs and the description database names it),
# listed and removed; refusals exit 1 with their reason, usage errors 2.
source "$(dirname "$0")/lib.sh"
tarvio="$1"
data="$TARVIO_DATA_DIR"
src="$work/src"
mkdir -p "$src/lib"
printf 'Body(result = TOSTRING("packed ", 6 * 7))\n' >"$src/Tool.qxs"
printf 'Const a = 1\n' >"$src/lib/helper.qxs"

check "package help" exits 0 "$tarvio" script package --help
for sub in make info install list remove; do check "$sub help" exits 0 "$tarvio" script package $sub --help; done
check "make without --qxid is a usage error" exits 2 "$tarvio" script package make --id T --name-cze c --name-eng e \
  "$src/Tool.qxs" -o "$work/t.qxspk"
check "make refuses a short QXID" exits 1 "$tarvio" script package make --id T --name-cze c --name-eng e \
  --qxid QX50 "$src/Tool.qxs" -o "$work/t.qxspk"
check "short QXID named" grep -q 'shorter than 6 characters' "$work/err"

require "make" exits 0 "$tarvio" script package make --id Tool --name-cze "Nástroj" --name-eng "Tool" \
  --qxid "QX50  UNI20  V2.03" --qxid "QX999 PKGTEST" "$src/Tool.qxs" "$src/lib/helper.qxs" -o "$work/tool.qxspk"
require "info" exits 0 "$tarvio" script package info "$work/tool.qxspk"
check "info names the files" grep -q '^  Tool/lib/helper.qxs' "$work/out"
check "info names the instruments" grep -q '^  "QX999 PKGTEST"' "$work/out"

check "install without an answer is declined" exits 1 "$tarvio" script package install "$work/tool.qxspk" </dev/null
check "declined says so" grep -q 'declined; nothing was installed' "$work/err"
check "nothing installed when declined" test ! -e "$data/scripts/Tool"
require "install --yes" exits 0 "$tarvio" script package install --yes "$work/tool.qxspk" </dev/null
check "script stored enciphered" test -f "$data/scripts/Tool/Tool.qxsc"
check "second file below it" cmp -s "$src/lib/helper.qxs" "$data/scripts/Tool/lib/helper.qxs"
check "the installed script runs" exits 0 "$tarvio" script run "$data/scripts/Tool/Tool.qxsc"
check "its result" grep -qx 'packed 42' "$work/out"
check "qxdb find lists the script" exits 0 "$tarvio" qxdb find "QX999 PKGTEST 1"
check "with its file" grep -q 'Tool: Tool (Tool/Tool.qxsc)' "$work/out"
check "list" exits 0 "$tarvio" script package list
check "list names it" grep -q '^Tool  "Tool"' "$work/out"
check "the log names the installation" grep -rq 'Script installation completed successfully' "$data/logs"

# A refused package.
printf 'QXSP' >"$work/foreign.qxspk"
check "a foreign file is refused" exits 1 "$tarvio" script package install --yes "$work/foreign.qxspk"
check "with the reason" grep -q 'Error in QX script package: the file is shorter than its header' "$work/err"
check "install needs a file" exits 2 "$tarvio" script package install --yes

require "remove" exits 0 "$tarvio" script package remove Tool
check "files gone" test ! -e "$data/scripts/Tool"
check "reference gone" exits 0 "$tarvio" qxdb find "QX999 PKGTEST 1"
check "no script listed" absent 'Tool: Tool' "$(cat "$work/out")"
check "removing again fails" exits 1 "$tarvio" script package remove Tool
check "saying it is not installed" grep -q 'is not installed' "$work/err"
finish
