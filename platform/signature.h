// Integrity and origin check of a downloaded executable.
//
// A signed file is the program's bytes followed by a detached CMS signature (DER, SHA-256) over
// exactly those bytes, then the signature's length as 8 bytes little-endian, then the 16-byte
// marker "OMBRISK-SIGNED-1". tools/sign-update.sh produces it.
#pragma once

#include <string>

#include "platform/text.h"

namespace omb {

// True only when the file carries a valid signature over every byte before it, made with exactly
// the certificate at certPath. An empty certPath, an unreadable certificate, a missing, malformed
// or wrong signature, or a single changed byte gives false.
bool VerifyFileSignature(const Text& path, const std::string& certPath);

}  // namespace omb
