# Shared by the shell tests of the programs: strict mode, a private
# temporary folder with its own data and settings folders, processes ended
# at exit, and counts of the checks that passed and failed.
#
#   source lib.sh            then: check "what" COMMAND... ; finish
set -euo pipefail
work=$(mktemp -d)
# The ports' lock files too: a test sees only the programs it started. No
# desktop keyring: the user's is never touched; the machine's program
# protection is a folder of the test's own (believed because the tests run
# as root, who owns it).
export TARVIO_DATA_DIR="$work/data" TARVIO_CONFIG_DIR="$work/config" TARVIO_LOCK_DIR="$work/lock" \
  TARVIO_MACHINE_DIR="$work/machine" \
  TARVIO_KEYRING=off LANG=C
passed=0
failed=0
started=()  # background processes to end at exit

_lib_exit() {
  local rc=$?
  for pid in "${started[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  echo "$(basename "$0"): $passed checks passed, $failed failed$([ $rc -ne 0 ] && [ $failed -eq 0 ] && echo ", stopped early (exit $rc)")"
  exit $rc
}
trap _lib_exit EXIT

# check DESCRIPTION COMMAND...: runs the command and counts it.
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}
# A check that cannot go on when it fails (what follows depends on it).
require() {
  check "$@"
  [ $failed -eq 0 ] || exit 1
}
# fail DESCRIPTION: a failed check found by hand.
fail() {
  failed=$((failed + 1))
  echo "FAIL: $*" >&2
}
# absent PATTERN TEXT: true when the text has no line matching the pattern.
absent() { ! grep -Eq -- "$1" <<<"$2"; }
# has PATTERN TEXT: true when a line of the text matches the pattern.
has() { grep -Eq -- "$1" <<<"$2"; }
# exits CODE COMMAND...: true when the command ends with exit code CODE
# (its output goes to $work/out and $work/err).
exits() {
  local want=$1 rc=0
  shift
  "$@" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq "$want" ] || { echo "exit $rc, not $want: $* ($(head -c 300 "$work/err"))" >&2; return 1; }
}
# start COMMAND...: runs it in the background; its pid is in $pid. Its
# input is $start_input when set (else the empty input a background command
# gets).
start() {
  if [ -n "${start_input:-}" ]; then
    "$@" <"$start_input" &
  else
    "$@" &
  fi
  pid=$!
  started+=("$pid")
}
# ends_within SECONDS PID: true when the process ends within the time; its
# exit code is then in $ended_rc. A process still running is killed.
ends_within() {
  local limit=$1 p=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    if ! kill -0 "$p" 2>/dev/null; then
      ended_rc=0
      wait "$p" || ended_rc=$?
      return 0
    fi
    sleep 0.1
  done
  kill -9 "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  ended_rc="(still running)"
  return 1
}
finish() {
  [ $failed -eq 0 ]
  exit $?
}
