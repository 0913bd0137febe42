// Settings of the implementer's choosing: a compiled-in default, overridable at start by an
// environment variable.
//
//   OMBRISK_SERVER_HOST     the maker's web server, host or host:port      (default 127.0.0.1)
//   OMBRISK_PUBLISHER_CERT  path of the publisher's signing certificate   (default: none)
//   OMBRISK_FTP_PASSWORD    the anonymous FTP password of a download task (default guest@ombrisk.com)
#pragma once

#include <string>

#include "platform/text/text.h"

namespace omb {

std::string ServerHost();
// Empty when no certificate is configured: then no downloaded update is ever started. The path is
// the variable's bytes as they are, unconverted, so any file name reaches the file.
std::string PublisherCertPath();
// The variable read as UTF-8 and made a GBK text; a value that is not UTF-8 is kept as its bytes.
Text DefaultFtpPassword();

}  // namespace omb
