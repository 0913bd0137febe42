// HTTP read of an address into bytes.
#pragma once

#include "platform/text.h"

namespace omb {

// GET with "HTTP/1.0", the program's User-Agent and "Accept: */*", asking the server and any proxy
// for a fresh copy; redirects are followed (http and https only). Blocks until the response has
// been read. Returns the body whatever the status, the bytes read so far when the transfer breaks
// off, and the empty byte list when the host cannot be reached or the request fails.
Bytes HttpReadFile(const Text& url);

// Tests only: replace the connect and no-data time-outs (milliseconds); 0 restores the defaults.
void SetHttpTimeoutsForTests(long connectMs, long noDataMs);

}  // namespace omb
