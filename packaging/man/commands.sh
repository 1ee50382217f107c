#!/bin/sh
# Writes a help2man include file: the sections of PAGE.h2m, then a COMMANDS
# section with the --help of every command and subcommand of the program,
# so the manual page holds every option and cannot drift from the program.
#   commands.sh PROGRAM PAGE.h2m OUT
set -eu
prog=$1 page=$2 out=$3
dir=$(dirname "$prog")
name=$(basename "$prog")
# The program runs by its name, so its usage lines name it so.
help() { PATH="$dir:$PATH" "$name" "$@" --help; }
subcommands() {
  help "$@" | awk '/^Subcommands:/ { on = 1; next } /^[^ ]/ { on = 0 } on && /^  [^ ]/ { print $1 }'
}
# One command's help as preformatted text (roff escapes doubled).
section() {
  echo ".SS \"$*\""
  echo ".nf"
  help "$@" | sed -e 's/\\/\\e/g' -e 's/^\([.'"'"']\)/\\\&\1/'
  echo ".fi"
}
commands=$(subcommands)
{
  cat "$page"
  [ -z "$commands" ] || printf '\n[COMMANDS]\n'
  for c in $commands; do
    section "$c"
    for s in $(subcommands "$c"); do section "$c" "$s"; done
  done
} >"$out.tmp"
mv "$out.tmp" "$out"
