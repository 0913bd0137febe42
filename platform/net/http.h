// HTTP read of an address into bytes.
#pragma once

#include <cstddef>

#include "platform/text/text.h"

namespace omb {

// GET with "HTTP/1.0", the User-Agent "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)",
// "Accept: */*", "Cache-Control: no-cache" and "Pragma: no-cache", so that neither the server nor
// a proxy answers from a cache. Redirects are followed, at most 10 of them, and only to http and
// https addresses. Blocks until the response has been read. Returns the body whatever the status
// (an error page too), the bytes read so far when the transfer breaks off, and the empty byte list
// when the host cannot be reached or the request cannot be made.
//
// Bounds: one read keeps at most kHttpReadMaxBytes (1 MiB) of body; a longer body is broken off
// there and its first kHttpReadMaxBytes bytes are returned, as for any transfer that breaks off.
// One read takes at most kHttpReadTotalMs (15 seconds) in all, name lookups, connection, redirects
// and body included; when that time is up the bytes read so far are returned. A name lookup that
// the system's resolver never answers ends the read there too, with nothing, and is left to finish
// on its own (it holds nobody). So a silent, dripping or
// endless server holds the caller at most 15 seconds and costs it at most 1 MiB. Once the
// program has been asked to end (ProgramEndRequested of thread.h) a read returns at once with the
// bytes read so far, whatever it waits for (a name lookup too), and a read begun after that returns
// the empty byte list.
// Within that: 60 seconds to connect (cut to what is left of the 15), and the transfer is given
// up once it runs below 1 byte per second for 30 seconds (libcurl's low-speed check).
// Address bytes of 0x80 and above and spaces are sent percent-encoded. Proxy environment variables
// (http_proxy, no_proxy ...) are honoured as libcurl reads them.
// Safe to call from any thread, several at once.
inline constexpr std::size_t kHttpReadMaxBytes = 1024 * 1024;
inline constexpr long kHttpReadTotalMs = 15000;
Bytes HttpReadFile(const Text& url);

// Starts libcurl's and OpenSSL's global set-up on a thread of its own and returns at once, so that
// it is done while the program waits for something else (the user, say) and the first read or
// download finds it ready. A read or download that comes before it has ended waits for it. Only
// the first call does anything.
void PrepareNetworking();

// Tests only: replace the connect and no-data time-outs (milliseconds; the no-data time-out is
// rounded up to whole seconds); 0 or below restores that default.
void SetHttpTimeoutsForTests(long connectMs, long noDataMs);

// Tests only: replace the whole-read time-out (milliseconds, default kHttpReadTotalMs); 0 or
// below restores the default.
void SetHttpTotalTimeoutForTests(long totalMs);

}  // namespace omb
