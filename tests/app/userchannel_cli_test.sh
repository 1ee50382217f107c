#!/usr/bin/env bash
# User channels and user actions in a workspace: a simulated meter's session
# with a channel computed by a script that talks to the instrument through
# the lent connection and one that computes alone, recorded by workspace
# run; the workspace written back keeps them; a channel that does not
# compile rejects its session with the reason named.
source "$(dirname "$0")/lib.sh"
tarvio="$1"
ws="$TARVIO_DATA_DIR/uc.cfg"

files() { grep -o '^/[^[:space:]]*\.msr' "$1"; }

require "create a workspace" exits 0 timeout 60 "$tarvio" workspace create uc --port sim:uni
# The definitions as the desktop program stores them.
python3 - "$ws" <<'PY'
import sys, xml.etree.ElementTree as ET
path = sys.argv[1]
tree = ET.parse(path)
session = tree.getroot().find("Sessions/Session")
def add(kind, name, body, lib="", operand=None):
    e = ET.SubElement(session, kind, Name=name, ConnObjIdent="QX", LibItemName=lib)
    if operand is not None:
        e.set("Operand", operand)
    ET.SubElement(e, "FuncDef").text = body
add("UserChannel", "Twice", 'result = QX.GetChannelValue("1X") * 2', "twice", "A7")
add("UserChannel", "Const", "result = 40 + 2")
add("UserAction", "Hello", "result = 1")
tree.write(path, encoding="UTF-8", xml_declaration=True)
PY

check "show lists them" exits 0 timeout 30 "$tarvio" workspace show uc
check "the channel with its value ID" has "^     user channel Twice \(A7\)$" "$(cat "$work/out")"
check "the action" has "^     user action Hello$" "$(cat "$work/out")"
check "check opens it" exits 0 timeout 60 "$tarvio" workspace check uc
check "run records the user channels" exits 0 timeout 60 "$tarvio" workspace run uc --duration 3 --interval 100 \
  --value 1X --value Twice --value Const
cp "$work/out" "$work/run.out"
check "three recordings" [ "$(files "$work/run.out" | wc -l)" -eq 3 ]
for path in $(files "$work/run.out"); do
  "$tarvio" msr export "$path" --csv "$work/$(basename "$path").csv" >/dev/null 2>&1 || fail "export $path"
done
# Every file's values: the constant channel gives 42, the instrument's
# channel twice what the meter shows (the simulated value moves, so the
# two are compared by their ranges).
python3 - "$work" <<'PY' || fail "the recorded values"
import csv, glob, sys
cols = {}
for f in glob.glob(sys.argv[1] + "/*.msr.csv"):
    rows = list(csv.reader(open(f), delimiter=";"))
    head = rows[0]
    vals = [float(r[3]) for r in rows[1:] if len(r) > 3 and r[3] != "???"]
    cols[head[3]] = vals
const = [v for k, v in cols.items() if "Const" in k]
twice = [v for k, v in cols.items() if "Twice" in k]
main = [v for k, v in cols.items() if "Twice" not in k and "Const" not in k]
assert const and len(const[0]) >= 10 and all(x == 42 for x in const[0]), const
assert twice and len(twice[0]) >= 10 and main, (twice, main)
lo, hi = min(main[0]), max(main[0])
assert all(2 * lo - 0.2 <= x <= 2 * hi + 0.2 for x in twice[0]), (twice[0][:5], lo, hi)
PY

# The workspace still holds the definitions as they were.
python3 - "$ws" <<'PY' || fail "the definitions kept in the workspace"
import sys, xml.etree.ElementTree as ET
s = ET.parse(sys.argv[1]).getroot().find("Sessions/Session")
twice = [e for e in s.findall("UserChannel") if e.get("Name") == "Twice"][0]
assert twice.get("Operand") == "A7" and twice.get("LibItemName") == "twice", twice.attrib
assert twice.find("FuncDef").text == 'result = QX.GetChannelValue("1X") * 2'
assert [e.get("Name") for e in s.findall("UserAction")] == ["Hello"]
PY

# A channel that does not compile: the session is refused with the reason.
sed 's/result = 40 + 2/result = (/' "$ws" >"$TARVIO_DATA_DIR/bad.cfg"
check "a broken channel fails the check" exits 1 timeout 60 "$tarvio" workspace check bad
check "naming the function" grep -q "usable function" "$work/out" "$work/err"
finish
