// Shared pieces of the HTTP reader and the download engine (platform/ only).
#pragma once

#include <string>

#include "platform/text/text.h"

namespace omb::net {

// libcurl's global set-up, done once for the whole process, safe from any thread.
void EnsureCurlReady();

// An address text as libcurl takes it: bytes of 0x80 and above, spaces and control bytes are
// written as %XX; everything else is kept as it is.
std::string AddressForCurl(const Text& url);

// Where the answer now arriving on `curl` sends its request, resolved against `base` (the address
// asked): a 3xx status with a non-empty Location header; "" when it is no such answer. Works while
// the body comes as well as after the transfer, ended or broken off (libcurl's own redirect
// address is only there after a transfer that ended well).
std::string RedirectTarget(void* curl, const std::string& base);

// The program's User-Agent line value.
inline constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

}  // namespace omb::net
