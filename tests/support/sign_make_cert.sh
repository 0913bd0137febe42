#!/usr/bin/env bash
# Makes a self-signed RSA certificate and its key for the signature tests.
#
#   sign_make_cert.sh <cert.pem> <key.pem> [subject [serial]]
#
# The subject defaults to "/CN=Ombrisk Test Publisher". Every run makes a new key, so two
# certificates made with the same subject (and even the same serial) are still different signers.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: $0 <cert.pem> <key.pem> [subject [serial]]" >&2
  exit 2
fi
subject=${3:-/CN=Ombrisk Test Publisher}
serial=()
[ $# -ge 4 ] && serial=(-set_serial "$4")
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "$subject" "${serial[@]}" \
  -keyout "$2" -out "$1" 2>/dev/null
