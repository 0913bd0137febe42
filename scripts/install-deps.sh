#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Ombrisk needs.
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-qpa-plugins libgl-dev
  libjpeg62-turbo-dev libjpeg-turbo-progs
  libcurl4-openssl-dev libssl-dev openssl
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  fonts-wqy-microhei
  xvfb xauth x11-utils xdotool imagemagick
  python3 vsftpd
  clang libclang-rt-14-dev
)

# Further packages, one per line, in scripts/packages/*.txt (a file per area of the project).
here="$(cd "$(dirname "$0")" && pwd)"
for f in "$here"/packages/*.txt; do
  [ -e "$f" ] || continue
  while read -r p; do
    p="${p%%#*}"; p="${p//[[:space:]]/}"
    [ -n "$p" ] && PACKAGES+=("$p")
  done < "$f"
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
