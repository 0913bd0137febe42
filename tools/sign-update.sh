#!/usr/bin/env bash
# Signs an update for Ombrisk's self-updater.
#
#   sign-update.sh <input-executable> <signer-cert.pem> <signer-key.pem> <output>
#
# Writes <output> = the input's bytes, a detached CMS signature (DER, SHA-256) over exactly those
# bytes, the signature's length as 8 bytes little-endian, and the 16-byte marker
# "OMBRISK-SIGNED-1". The output keeps the input's permission bits (so an executable stays one).
# The signature carries no certificate: the program checks it against the publisher certificate
# named by its setting OMBRISK_PUBLISHER_CERT (no certificate is built into the program).
#
# The program accepts exactly the block that this script makes, nothing added to it (no
# certificates, CRLs or unsigned attributes) and nothing left out (the signed attributes content
# type, signing time and message digest, and no others: keep -nosmimecap, and never -noattr), and
# only while the certificate is within its validity period; the key must be RSA. A certificate that
# the program would refuse now is refused here.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 <input-executable> <signer-cert.pem> <signer-key.pem> <output>" >&2
  exit 2
fi
input=$1 cert=$2 key=$3 output=$4

[ -f "$input" ] || { echo "$0: no such file: $input" >&2; exit 1; }
[ -s "$input" ] || { echo "$0: empty input: $input" >&2; exit 1; }

# The key's own algorithm: the first object of the certificate's SubjectPublicKeyInfo, not a line
# of the certificate's text, where its subject or an extension could say anything.
keyType=$(openssl x509 -in "$cert" -noout -pubkey | openssl asn1parse 2>/dev/null |
  awk '/ OBJECT / { sub(/^.*:/, ""); print; exit }') || keyType=
[ "$keyType" = rsaEncryption ] ||
  { echo "$0: the certificate's key is not RSA (${keyType:-unreadable}): $cert" >&2; exit 1; }
openssl x509 -in "$cert" -noout -checkend 0 > /dev/null ||
  { echo "$0: the certificate has expired: $cert" >&2; exit 1; }
notBefore=$(openssl x509 -in "$cert" -noout -startdate)
[ "$(date -d "${notBefore#notBefore=}" +%s)" -le "$(date +%s)" ] ||
  { echo "$0: the certificate is not valid yet ($notBefore): $cert" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl cms -sign -binary -md sha256 -outform DER -nosmimecap -nocerts \
  -signer "$cert" -inkey "$key" -in "$input" -out "$work/sig.der"

sigsize=$(wc -c < "$work/sig.der")
[ "$sigsize" -gt 0 ] || { echo "$0: openssl produced no signature" >&2; exit 1; }

# The length as 8 bytes little-endian, then the marker (bash's printf writes octal escapes as bytes).
{
  for i in 0 1 2 3 4 5 6 7; do
    printf "\\$(printf '%03o' $(( (sigsize >> (8 * i)) & 255 )))"
  done
  printf '%s' 'OMBRISK-SIGNED-1'
} > "$work/length.bin"
[ "$(wc -c < "$work/length.bin")" -eq 24 ] || { echo "$0: could not write the trailer" >&2; exit 1; }

# Build beside the target, then move into place, so a half-written output never appears.
tmp="$output.signing.$$"
cat "$input" "$work/sig.der" "$work/length.bin" > "$tmp"
chmod --reference="$input" "$tmp"
mv -f "$tmp" "$output"
