#!/usr/bin/env bash
# Makes a self-signed RSA certificate and its key for the signature tests.
#
#   sign_make_cert.sh <cert.pem> <key.pem> [subject [serial [not-before not-after]]]
#
# The subject defaults to "/CN=Ombrisk Test Publisher". Every run makes a new key, so two
# certificates made with the same subject (and even the same serial) are still different signers.
# Without dates the certificate is valid from now for ten years; with them (YYYYMMDDHHMMSSZ, for
# instance 20000101000000Z) it is valid from the one to the other, in the past or the future.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 6 ] || [ $# -eq 5 ]; then
  echo "usage: $0 <cert.pem> <key.pem> [subject [serial [not-before not-after]]]" >&2
  exit 2
fi
subject=${3:-/CN=Ombrisk Test Publisher}
if [ $# -lt 6 ]; then
  serial=()
  [ $# -ge 4 ] && serial=(-set_serial "$4")
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "$subject" "${serial[@]}" \
    -keyout "$2" -out "$1" 2>/dev/null
  exit 0
fi

# Chosen dates: openssl's ca command signs the request with its own key.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -new -newkey rsa:2048 -nodes -subj "$subject" -keyout "$2" -out "$work/request.pem" 2>/dev/null
touch "$work/index.txt"
serial=$(printf '%X' "$4")
[ $(( ${#serial} % 2 )) -eq 0 ] || serial=0$serial  # the serial file wants whole bytes
printf '%s\n' "$serial" > "$work/serial"
cat > "$work/ca.cnf" <<CONFIG
[ca]
default_ca = self
[self]
database = $work/index.txt
serial = $work/serial
new_certs_dir = $work
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CONFIG
openssl ca -batch -selfsign -config "$work/ca.cnf" -keyfile "$2" -in "$work/request.pem" -out "$1" \
  -startdate "$5" -enddate "$6" -notext 2>"$work/errors" || { cat "$work/errors" >&2; exit 1; }
