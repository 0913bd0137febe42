// Integrity and origin check of a downloaded executable.
//
// A signed file is the program's bytes followed by a detached CMS signature (DER, SHA-256) over
// exactly those bytes, then the signature's length as 8 bytes little-endian, then the 16-byte
// marker "OMBRISK-SIGNED-1". tools/sign-update.sh produces it:
//
//   tools/sign-update.sh <input-executable> <signer-cert.pem> <signer-key.pem> <output>
//
// which runs `openssl cms -sign -binary -md sha256 -outform DER -nosmimecap -nocerts` and
// appends the result, its length and the marker to a copy of the input (permission bits kept).
// The signer's key is RSA.
#pragma once

#include <string>

#include "platform/system/files.h"
#include "platform/text/text.h"

namespace omb {

// True only when the file carries a valid signature over every byte before it, made with exactly
// the certificate at certPath (a PEM X.509 file). An empty certPath, an unreadable certificate, a
// missing, malformed or wrong signature, or a single changed byte gives false.
//
// In detail: the certificate holds an RSA key and is within its validity period (notBefore at or
// before now, notAfter after now) at the time of the check. The signature block is at most 1 MiB
// and the program part is not empty. The block has exactly the shape tools/sign-update.sh makes:
// one canonical DER CMS SignedData, version 1, the one digest algorithm SHA-256, detached id-data
// content, no certificates, no CRLs, exactly one signer named by the certificate's issuer and
// serial number, SHA-256, rsaEncryption, no unsigned attributes; nothing else, not a byte more. Its
// signed attributes are the tool's, each once and no others: the content type id-data, the signing
// time (a UTCTime, or a GeneralizedTime outside 1950 to 2049, in whole seconds, UTC) and the
// message digest, the SHA-256 of the program part. So every byte of the file is either bound by
// the signature or fixed by the certificate, and what the signature covers is always the signed
// attributes, never the program part directly. The signer is verified with the configured
// certificate only (no chain to an authority is needed or consulted) and must compare equal to it,
// so a different certificate with the same subject and serial fails. The program part is streamed from the file, not loaded.
bool VerifyFileSignature(const Text& path, const std::string& certPath);
// The same check of an opened file: the bytes read are those of that file, whatever its name
// names meanwhile. An invalid file gives false.
bool VerifyFileSignature(const OpenedFile& file, const std::string& certPath);

}  // namespace omb
