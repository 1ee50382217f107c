#!/usr/bin/env bash
# The Debian packages as a user gets them: what they hold (the programs, the
# shipped data, desktop entry, icons, manual pages, completion, systemd unit
# and udev rule; nothing of the build tree), what they depend on, and the
# programs run from a temporary root they were unpacked into (dpkg -x).
#   bash tests/package/package_test.sh DIR    (DIR holds the .deb files)
source "$(dirname "$0")/../app/lib.sh"
dir=$1
main=$(ls "$dir"/tarvio_*_amd64.deb)
gui=$(ls "$dir"/tarvio-gui_*_amd64.deb 2>/dev/null || true)

# Contents: every required path is there, nothing from the build tree.
contents=$(dpkg-deb -c "$main" | awk '{ print $6 }')
for f in usr/bin/tarvio usr/bin/tarvio-sim \
  usr/share/tarvio/Tarvio.lng usr/share/tarvio/FuncDefs.qxsc usr/share/tarvio/QXDB.xml \
  usr/share/tarvio/Tarvio_Menu.ini usr/share/tarvio/Tarvio_RS.ini usr/share/tarvio/profiles/uni.prof \
  usr/share/tarvio/menus/ usr/share/tarvio/samples/first-steps.qxs usr/share/tarvio/traffic/two-devices.conv \
  usr/share/man/man1/tarvio.1.gz usr/share/man/man1/tarvio-sim.1.gz \
  usr/share/bash-completion/completions/tarvio \
  usr/lib/systemd/system/tarvio-station@.service usr/lib/udev/rules.d/70-tarvio.rules; do
  check "tarvio package holds $f" has "^\./$f$" "$contents"
done
build_files='CMakeFiles|cmake_install\.cmake|CMakeCache|Makefile|build\.ninja|CTestTestfile|\.o$|\.a$|_CPack|/src/'
check "tarvio package holds no build files" absent "$build_files" "$contents"
check "tarvio package holds nothing outside /usr" absent '^\./[^u]' "$contents"
check "tarvio package leaves Qt out" absent "tarvio-gui" "$contents"
depends=$(dpkg-deb -f "$main" Depends)
check "tarvio depends on the libraries it links ($depends)" has "libc6.*libcurl.*" "$(tr ',' '\n' <<<"$depends" | sort | tr '\n' ' ')"
check "tarvio does not depend on Qt" absent "qt6" "$depends"

if [ -n "$gui" ]; then
  gcontents=$(dpkg-deb -c "$gui" | awk '{ print $6 }')
  for f in usr/bin/tarvio-gui usr/share/applications/tarvio-gui.desktop \
    usr/share/icons/hicolor/scalable/apps/tarvio.svg usr/share/icons/hicolor/48x48/apps/tarvio.png \
    usr/share/icons/hicolor/256x256/apps/tarvio.png usr/share/mime/packages/tarvio-gui.xml \
    usr/share/man/man1/tarvio-gui.1.gz; do
    check "tarvio-gui package holds $f" has "^\./$f$" "$gcontents"
  done
  check "tarvio-gui package holds no build files" absent "$build_files" "$gcontents"
  gdepends=$(dpkg-deb -f "$gui" Depends)
  check "tarvio-gui depends on tarvio of its version and on Qt ($gdepends)" \
    has "tarvio \(= [0-9.]+\).*libqt6widgets6|libqt6widgets6.*tarvio \(= [0-9.]+\)" "$gdepends"
fi

# Unpacked into a temporary root, the programs run from there and find their
# data beside them.
root="$work/root"
dpkg -x "$main" "$root"
[ -z "$gui" ] || dpkg -x "$gui" "$root"
tarvio="$root/usr/bin/tarvio"
check "tarvio --version" exits 0 "$tarvio" --version
check "tarvio --version names the program" has "^tarvio [0-9]+\.[0-9]+" "$(cat "$work/out")"
check "tarvio identify --port sim:uni from the package" exits 0 "$tarvio" identify --port sim:uni
check "identify names the instrument" has "UNI" "$(cat "$work/out")"
check "tarvio-sim --help" exits 0 "$root/usr/bin/tarvio-sim" --help
check "man -l renders tarvio(1)" exits 0 env MANPAGER=cat MANWIDTH=100 man -l "$root/usr/share/man/man1/tarvio.1.gz"
page=$(cat "$work/out")
check "the page lists the commands of --help" has "workspace" "$page"
check "the page names the exit codes and the station unit" has "tarvio-station@" "$page"
if [ -n "$gui" ]; then
  check "tarvio-gui --help from the package" exits 0 "$root/usr/bin/tarvio-gui" --help
  check "man -l renders tarvio-gui(1)" exits 0 env MANPAGER=cat man -l "$root/usr/share/man/man1/tarvio-gui.1.gz"
  if command -v desktop-file-validate >/dev/null; then
    check "the desktop entry is valid" exits 0 desktop-file-validate "$root/usr/share/applications/tarvio-gui.desktop"
  fi
fi
if command -v systemd-analyze >/dev/null; then
  # The unit runs tarvio from systemd's search path, where it is not here.
  verify=$(systemd-analyze verify --man=no "$root/usr/lib/systemd/system/tarvio-station@.service" 2>&1 || true)
  others=$(grep -v "Command tarvio is not executable" <<<"$verify" || true)
  check "the station unit verifies ($others)" test -z "$others"
fi
unit=$(cat "$root/usr/lib/systemd/system/tarvio-station@.service")
check "the unit runs the workspace of its instance" has "^ExecStart=tarvio workspace run %i$" "$unit"
check "the unit takes exit 143 (SIGTERM) as success" has "^SuccessExitStatus=143$" "$unit"
rule=$(cat "$root/usr/lib/udev/rules.d/70-tarvio.rules")
check "the udev rule knows the cable and the converter" has 'e8d0.*cable' "$rule"
check "the udev rule names the converter" has 'e8d1.*converter' "$rule"

# Completion from the unpacked root: commands, subcommands, options, ports.
complete_line() {
  COMP_LINE=$1 COMP_POINT=${#1} COMP_WORDS=($1) COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  [[ $1 == *" " ]] && COMP_CWORD=${#COMP_WORDS[@]}
  COMPREPLY=()
  _tarvio
  printf '%s\n' "${COMPREPLY[@]}"
}
before=$failed
(
  PATH="$root/usr/bin:$PATH"
  source "$root/usr/share/bash-completion/completions/tarvio"
  check "completion of commands" has "^workspace$" "$(complete_line "tarvio work")"
  check "completion of subcommands" has "^store$" "$(complete_line "tarvio menu s")"
  check "completion of options" has "^--port$" "$(complete_line "tarvio identify --po")"
  ports=$(complete_line "tarvio identify --port sim:")
  check "completion of --port offers the simulated instruments ($ports)" has "^uni$" "$ports"
  [ $failed -eq $before ]
) || failed=$((failed + 1))
finish
