#!/usr/bin/env bash
# Installs the build into a fresh prefix (with a space in its name) and checks what a desktop sees:
# the program, a valid desktop entry that starts exactly that program, and the icon it names.
#
#   check_install.sh <build-dir>
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/my apps"

cmake --install "$build" --prefix "$prefix" > "$work/log" || { cat "$work/log"; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
program="$prefix/bin/ombrisk"
entry="$prefix/share/applications/ombrisk.desktop"
icon="$prefix/share/icons/hicolor/scalable/apps/ombrisk.svg"
[ -x "$program" ] || fail "no program at $program"
cmp -s "$program" "$build/ombrisk" || fail "the installed program is not the built one"
[ -f "$entry" ] || fail "no desktop entry at $entry"
[ -f "$icon" ] || fail "no icon at $icon"

desktop-file-validate "$entry" || fail "desktop-file-validate refuses the entry"
grep -qx 'Name=Ombrisk' "$entry" || fail "no Name"
grep -qx 'Icon=ombrisk' "$entry" || fail "the entry names another icon"
grep -q '^Categories=.*Graphics;' "$entry" || fail "not under Graphics"
exec_line=$(grep '^Exec=' "$entry")
[ "$exec_line" = "Exec=\"$program\"" ] || fail "the entry starts '$exec_line', not \"$program\""

python3 -c 'import sys, xml.etree.ElementTree as t; r = t.parse(sys.argv[1]).getroot(); assert r.tag.endswith("svg")' "$icon" ||
  fail "the icon is not an SVG picture"
echo "installed and checked under $prefix"
