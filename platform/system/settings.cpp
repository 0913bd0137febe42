#include "platform/system/settings.h"

#include <cstdlib>

namespace omb {
namespace {

// The variable's value when it is set and not empty; otherwise the default. Read at every call, so
// a change made while the program runs takes effect on the next use.
std::string Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

}  // namespace

std::string ServerHost() { return Setting("OMBRISK_SERVER_HOST", "127.0.0.1"); }

std::string PublisherCertPath() { return Setting("OMBRISK_PUBLISHER_CERT", ""); }

Text DefaultFtpPassword() {
  // Sent as the bytes of the text: a value that is not UTF-8 is taken as the bytes it is.
  const std::string value = Setting("OMBRISK_FTP_PASSWORD", "guest@ombrisk.com");
  return FromUtf8Checked(value).value_or(Text(value));
}

}  // namespace omb
