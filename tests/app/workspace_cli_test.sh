#!/usr/bin/env bash
# tarvio workspace as a user runs it: a station's workspace made from
# simulated instruments, a save killed midway (the file-size limit stops
# the write) that leaves the previous file intact, the file shown, checked
# and run headless for a few seconds into recordings, a stop by SIGTERM,
# and damaged files that name the file and the element.
source "$(dirname "$0")/lib.sh"
tarvio="$1"

# files OUTPUT: the recording files a run listed at its end.
files() { grep -o '^/[^[:space:]]*\.msr' "$1"; }
# rows CSV: the sample rows of an export (the heading line left out).
rows() { tail -n +2 "$1" | wc -l; }

ws="$TARVIO_DATA_DIR/station.cfg"
require "create a workspace" exits 0 timeout 60 "$tarvio" workspace create station \
  --port sim:uni --port sim:thermometer:5 --computed "A0 * 2"
require "it lies in the data folder" [ "$(cat "$work/out")" = "$ws" ]
check "show it" exits 0 timeout 30 "$tarvio" workspace show station
check "the sim: port is kept" has "^  A  online   sim:uni  port sim:uni, 9600 Bd, address 99" "$(cat "$work/out")"
check "the computed value" has "= A0 \* 2$" "$(cat "$work/out")"
cp "$ws" "$work/before.cfg"

# A save cut off midway: the new workspace (about 200 KB) is far larger than
# the file-size limit, the run's log stays below it. The process dies in the
# write with SIGXFSZ (exit 153).
zeros=$(printf '0%.0s' $(seq 1 20000))
big=()
for i in 1 2 3 4 5; do big+=(--computed "A0 * 1.$zeros$i"); done
rc=0
(ulimit -f 150 && exec "$tarvio" workspace create station --port sim:uni "${big[@]}") >/dev/null 2>&1 || rc=$?
check "the save was killed midway" [ "$rc" -eq 153 ]
check "the previous file is intact" cmp -s "$ws" "$work/before.cfg"

check "check it" exits 0 timeout 60 "$tarvio" workspace check station
check "three sessions open" has "3 sessions and 0 measurements open, no problems" "$(cat "$work/out")"

# Headless for a few seconds, piped: plain lines, one recording per session.
check "run it" exits 0 timeout 60 "$tarvio" workspace run station --duration 3 --interval 100
cp "$work/out" "$work/run.out"
check "plain status lines when piped" has "^[0-9.]+ s  A0=" "$(cat "$work/run.out")"
check "three recordings" [ "$(files "$work/run.out" | wc -l)" -eq 3 ]
i=0
for path in $(files "$work/run.out"); do
  i=$((i + 1))
  check "export recording $i" exits 0 timeout 30 "$tarvio" msr export "$path" --csv "$work/$i.csv"
  check "recording $i has samples" [ "$(rows "$work/$i.csv")" -ge 10 ]
done
check "run records the named values" exits 0 timeout 60 "$tarvio" workspace run station --duration 1 \
  --value 1X --value 1x
check "two values of two instruments and the computed one" [ "$(files "$work/out" | wc -l)" -eq 5 ]

# A workspace with a measurement: run records what its recorders name.
check "create with a measurement" exits 0 timeout 60 "$tarvio" workspace create metered \
  --port sim:uni --computed "A0 * 2" --measurement
check "its values read once a second" [ "$(grep -c 'ReadInterval="1000"' "$TARVIO_DATA_DIR/metered.cfg")" -eq 2 ]
check "show lists the measurement" exits 0 timeout 30 "$tarvio" workspace show metered
check "with its two values" has "^  Measurement 1: 2 values$" "$(cat "$work/out")"
check "check opens it" exits 0 timeout 60 "$tarvio" workspace check metered
check "one measurement open" has "2 sessions and 1 measurements open, no problems" "$(cat "$work/out")"
check "run the measurement" exits 0 timeout 60 "$tarvio" workspace run metered --duration 3 --interval 100
cp "$work/out" "$work/metered.out"
check "its two recorders recorded" [ "$(files "$work/metered.out" | wc -l)" -eq 2 ]
j=0
for path in $(files "$work/metered.out"); do
  j=$((j + 1))
  check "export measured $j" exits 0 timeout 30 "$tarvio" msr export "$path" --csv "$work/m$j.csv"
  check "measured $j follows --interval" [ "$(rows "$work/m$j.csv")" -ge 15 ]
done
check "the workspace names the new recordings" [ "$(grep -c 'MSR="' "$TARVIO_DATA_DIR/metered.cfg")" -eq 2 ]

# Checking reads: every file of the data folder stays byte for byte.
sums() { find "$TARVIO_DATA_DIR" -type f ! -path '*/log/*' ! -name '*.log' -print0 | sort -z | xargs -0 md5sum; }
sums >"$work/before.sums"
check "check a workspace with recordings" exits 0 timeout 60 "$tarvio" workspace check metered
check "show it" exits 0 timeout 30 "$tarvio" workspace show metered
check "check and show change no file" diff "$work/before.sums" <(sums)

check "the next run goes on with them" exits 0 timeout 60 "$tarvio" workspace run metered --duration 1
check "in the same files" diff <(files "$work/metered.out" | sort) <(files "$work/out" | sort)

# A second process on the same recordings is refused while the first runs.
"$tarvio" workspace run metered --duration 8 >"$work/first.out" 2>"$work/first.err" &
rpid=$!
started+=("$rpid")
sleep 3
check "a second writer fails" exits 1 timeout 60 "$tarvio" workspace run metered --duration 1
check "and says why" grep -q "another recorder (in this program or another) is writing it; refused" "$work/err"
wait "$rpid"
check "the first run is unharmed" [ "$(files "$work/first.out" | wc -l)" -eq 2 ]

# Two values naming one recording, and a recording that is a symbolic link.
msr=$(sed -n 's/.*MSR="\([^"]*\)".*/\1/p' "$TARVIO_DATA_DIR/metered.cfg" | head -1)
sed "s/MSR=\"[^\"]*\"/MSR=\"$msr\"/g" "$TARVIO_DATA_DIR/metered.cfg" >"$TARVIO_DATA_DIR/twice.cfg"
check "a recording named twice" exits 1 timeout 60 "$tarvio" workspace check twice
check "is named as the problem" grep -q "$msr.msr is named by another value of this measurement; refused" "$work/err"
echo "precious" >"$work/precious.txt"
ln -s "$work/precious.txt" "$TARVIO_DATA_DIR/data/planted.msr"
sed "0,/MSR=\"[^\"]*\"/s//MSR=\"planted\"/" "$TARVIO_DATA_DIR/metered.cfg" >"$TARVIO_DATA_DIR/planted.cfg"
check "a linked recording" exits 0 timeout 60 "$tarvio" workspace run planted --duration 1
check "is refused" grep -q "planted.msr: cannot open the recording file: a symbolic link; refused" "$work/err"
check "what it points to is untouched" [ "$(cat "$work/precious.txt")" = "precious" ]

# A recording that cannot be written ends the run at once, with the reason
# (files limited to 8 KB; SIGXFSZ ignored so the write fails instead).
check "a fresh measurement" exits 0 timeout 60 "$tarvio" workspace create small --port sim:uni --measurement
SECONDS=0
check "a write that fails ends the run" exits 1 timeout 60 bash -c \
  "ulimit -f 8 && trap '' XFSZ && exec \"$tarvio\" workspace run small --duration 40 --interval 5"
check "soon" [ "$SECONDS" -lt 30 ]
check "and names why" grep -q "cannot write the recording: File too large" "$work/err"

# One port given twice: two sessions, told apart by their names.
check "one port twice" exits 0 timeout 60 "$tarvio" workspace create twin --port sim:uni --port sim:uni
check "two names" exits 0 timeout 30 "$tarvio" workspace show twin
check "the second is numbered" has "^  B  online   sim:uni #2  port sim:uni" "$(cat "$work/out")"

# SIGTERM: a clean stop, every file flushed and listed.
"$tarvio" workspace run "$ws" --interval 50 >"$work/term.out" 2>"$work/term.err" &
rpid=$!
started+=("$rpid")
sleep 3
kill -TERM "$rpid"
rc=0
wait "$rpid" || rc=$?
check "SIGTERM ends with 143" [ "$rc" -eq 143 ]
check "the files are listed after SIGTERM" [ "$(files "$work/term.out" | wc -l)" -eq 3 ]
check "export after SIGTERM" exits 0 timeout 30 "$tarvio" msr export "$(files "$work/term.out" | head -1)" \
  --csv "$work/t.csv"
check "the last sample carries the end mark" \
  has "run end$" "$(timeout 30 "$tarvio" msr dump "$(files "$work/term.out" | head -1)" | tail -n 3)"

# Damaged files: the file and the element named, the rest loaded.
cut="$TARVIO_DATA_DIR/cut.cfg"
head -c "$(grep -b -o 'Name="sim:thermometer:5"' "$ws" | cut -d: -f1)" "$ws" >"$cut"
check "a cut file is shown in part" exits 1 timeout 30 "$tarvio" workspace show cut
check "the first session is shown" has "sim:uni  port sim:uni" "$(cat "$work/out")"
check "the damage is named" grep -q "cut.cfg: damaged at line 6, column" "$work/err"
check "the cut element is named" grep -q '"Sessions" element "Session" is cut off' "$work/err"
check "a cut file runs what it holds" exits 0 timeout 60 "$tarvio" workspace run cut --duration 1
check "one recording from a cut file" [ "$(files "$work/out" | wc -l)" -eq 1 ]
check "and says so" grep -q "recording what could be opened" "$work/err"

sed 's|CommPort="sim:thermometer"|CommPort="/dev/tarvio-no-such-port"|' "$ws" >"$TARVIO_DATA_DIR/gone.cfg"
check "an instrument that cannot be reached" exits 1 timeout 60 "$tarvio" workspace check gone
check "is listed with its session" grep -q "Session: sim:thermometer:5" "$work/err"
check "the others open" has "2 sessions and 0 measurements open" "$(cat "$work/out")"

sed 's|Mode="3"|Mode="9"|' "$ws" >"$TARVIO_DATA_DIR/mode.cfg"
check "a session node that is wrong" exits 1 timeout 60 "$tarvio" workspace check mode
check "names the file, the list and the node" \
  grep -q 'mode.cfg: in "Sessions":' "$work/err"
check "and the attribute" grep -q 'invalid Mode (session "A0 \* 2")' "$work/err"

printf 'PK\003\004 not a workspace' >"$TARVIO_DATA_DIR/zip.cfg"
echo '<QXConfiguration/>' >"$TARVIO_DATA_DIR/qxx.cfg"
for bad in zip qxx nowhere; do
  check "$bad: show fails" exits 1 timeout 30 "$tarvio" workspace show $bad
  check "$bad: check fails" exits 1 timeout 30 "$tarvio" workspace check $bad
  check "$bad: run fails" exits 1 timeout 30 "$tarvio" workspace run $bad --duration 1
  check "$bad: the file is named" grep -q "$TARVIO_DATA_DIR/$bad.cfg: " "$work/err"
done
check "not XML" grep -q "zip.cfg: not an XML document" <(timeout 30 "$tarvio" workspace show zip 2>&1)
check "another root" grep -q 'the root element is "QXConfiguration"' <(timeout 30 "$tarvio" workspace show qxx 2>&1)

check "workspace without a subcommand" exits 2 "$tarvio" workspace
check "workspace --help" exits 0 "$tarvio" workspace --help
for sub in create show check run; do check "workspace $sub --help" exits 0 "$tarvio" workspace $sub --help; done

finish
