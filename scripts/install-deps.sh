#!/usr/bin/env bash
# Installs the Debian packages that Ombrisk needs. Non-interactive and idempotent: packages already
# present are left alone.
#
#   install-deps.sh run    what building and running the program needs, nothing more
#   install-deps.sh test   that, and what the tests, benchmarks and fuzz targets need (the default)
#
# The test packages include servers (nginx, vsftpd) that a Debian desktop starts on installation;
# the tests start their own, so only the test command installs them.
set -euo pipefail

mode=${1:-test}
case "$mode" in
  run | test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

here="$(cd "$(dirname "$0")" && pwd)"

# One package a line in scripts/packages/<area>.txt (run) and <area>.test.txt (test only);
# "#" starts a comment.
PACKAGES=()
read_list() {
  local p
  while read -r p; do
    p="${p%%#*}"; p="${p//[[:space:]]/}"
    [ -n "$p" ] && PACKAGES+=("$p")
  done < "$1"
}
for f in "$here"/packages/*.txt; do
  [ -e "$f" ] || continue
  case "$f" in
    *.test.txt) [ "$mode" = test ] && read_list "$f" ;;
    *) read_list "$f" ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -y -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
