// Addresses of download tasks, and the names of their local files.
#include <sys/stat.h>

#include <string>

#include "platform/net/download_internal.h"
#include "platform/system/files.h"

namespace omb::net {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool ParseAddress(const std::string& url, Address& out) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  const std::string scheme = Lower(url.substr(0, sep));
  struct Known {
    const char* name;
    Scheme scheme;
    int port;
  };
  static const Known kKnown[] = {{"http", Scheme::Http, 80},   {"ftp", Scheme::Ftp, 21},
                                 {"mms", Scheme::Mms, 1755},   {"mmst", Scheme::Mms, 1755},
                                 {"rtsp", Scheme::Rtsp, 554}};
  const Known* known = nullptr;
  for (const auto& k : kKnown)
    if (scheme == k.name) known = &k;
  if (!known) return false;
  const std::string rest = url.substr(sep + 3);
  const size_t authEnd = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, authEnd);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host, port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  out.port = known->port;
  if (!port.empty()) {
    if (port.size() > 5) return false;
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return false;
    out.port = p;
  }
  out.scheme = known->scheme;
  out.schemeName = scheme;
  out.host = host;
  out.path = authEnd == std::string::npos ? std::string() : rest.substr(authEnd);
  return true;
}

// The last segment of an address's path, percent-decoded, without query or fragment.
std::string LastSegment(const std::string& path) {
  std::string p = path.substr(0, path.find_first_of("?#"));
  const size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (name[i] == '%' && i + 2 < name.size() + 0 && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
      out += static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2]));
      i += 2;
    } else {
      out += name[i];
    }
  }
  // A decoded separator or zero byte must not lead outside the chosen directory.
  std::string safe;
  for (char c : out)
    if (c != '/' && c != '\0') safe += c;
  if (safe == "." || safe == "..") safe.clear();
  return safe;
}

// "dir/name.ext" with "(n)" put before the first dot of the name.
Text NumberedName(const Text& path, int n) {
  const std::string& s = path.bytes();
  const size_t slash = s.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = s.find('.', nameStart);
  const std::string mark = "(" + std::to_string(n) + ")";
  if (dot == std::string::npos) return Text(s + mark);
  return Text(s.substr(0, dot) + mark + s.substr(dot));
}

// Anything at the path itself is in the way, a link too (dangling or not): a link is never
// written through. The size told is that of the file a link leads to, when it leads to one.
bool PathExists(const Text& path, std::int64_t* size) {
  const std::string native = ToNativePath(path);
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return false;
  struct stat target {};
  if (S_ISLNK(st.st_mode) && ::stat(native.c_str(), &target) == 0) st = target;
  if (size) *size = S_ISLNK(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
  return true;
}

}  // namespace omb::net
