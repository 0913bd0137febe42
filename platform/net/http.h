// HTTP read of an address into bytes.
#pragma once

#include "platform/text/text.h"

namespace omb {

// GET with "HTTP/1.0", the User-Agent "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)",
// "Accept: */*", "Cache-Control: no-cache" and "Pragma: no-cache", so that neither the server nor
// a proxy answers from a cache. Redirects are followed, at most 10 of them, and only to http and
// https addresses. Blocks until the response has been read. Returns the body whatever the status
// (an error page too), the bytes read so far when the transfer breaks off, and the empty byte list
// when the host cannot be reached or the request cannot be made.
//
// Time-outs, as a system HTTP client has them: 60 seconds to connect, and the transfer is given up
// once it runs below 1 byte per second for 30 seconds (libcurl's low-speed check, whole seconds).
// A server that never answers is left after those 30 seconds; one that stops in the middle of a
// body is left up to about 5 seconds later, as libcurl averages the speed over its last seconds.
// There is no limit on the whole transfer as long as data keeps arriving.
// Address bytes of 0x80 and above and spaces are sent percent-encoded. Proxy environment variables
// (http_proxy, no_proxy ...) are honoured as libcurl reads them.
// Safe to call from any thread, several at once.
Bytes HttpReadFile(const Text& url);

// Tests only: replace the connect and no-data time-outs (milliseconds; the no-data time-out is
// rounded up to whole seconds); 0 or below restores that default.
void SetHttpTimeoutsForTests(long connectMs, long noDataMs);

}  // namespace omb
