// libFuzzer target: VerifyFileSignature on hostile files. The first input byte picks the shape:
// even, the rest is the whole file; odd, the rest is the signature block of a small program,
// wrapped in a well-formed trailer so the CMS parsing and checks are reached.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/system/signature.h"

namespace {

// A throw-away self-signed test certificate (its key was never kept).
const char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDIzCCAgugAwIBAgIUCe0fD22whFk5Qei/TBVwllv0StkwDQYJKoZIhvcNAQEL\n"
    "BQAwITEfMB0GA1UEAwwWT21icmlzayBGdXp6IFB1Ymxpc2hlcjAeFw0yNjEyMTQx\n"
    "NDExMjVaFw0zNjEyMTExNDExMjVaMCExHzAdBgNVBAMMFk9tYnJpc2sgRnV6eiBQ\n"
    "dWJsaXNoZXIwggEiMA0GCSqGSIb3DQEBAQUAA4IBDwAwggEKAoIBAQCtLNB9bTPv\n"
    "t15e4DJCxbToPlOt8fNnzroZFnw7GG+nOAAwht6x/eLen0uD06INlfGNJvRNpQeO\n"
    "EJnmzNiF0XrOeFH352lL/65/z9AROrzF2IWO7JSg7ilyHaoOeiOUs72/rvDe80PM\n"
    "+fG0EI5l7wGm76UFBRdR74stORATiHyRuL1JmXZS2hMuTF3FNqqA551vnTgQHUVY\n"
    "WYK0XzxRADffiZWFXpw3x+dE+iLEgIcxXbpap3VcmPAQqlGBE7thgMAOaHgwiO63\n"
    "9TC+rbfSmS7pc93TDIZZMS2XQUuI9edsNMppuqTxTGuI2cKl2eoosX8E2xdBKOWl\n"
    "GjxBYNnULFGvAgMBAAGjUzBRMB0GA1UdDgQWBBTvPxzDsBidRE8ozTpIK/Wy7iF1\n"
    "wzAfBgNVHSMEGDAWgBTvPxzDsBidRE8ozTpIK/Wy7iF1wzAPBgNVHRMBAf8EBTAD\n"
    "AQH/MA0GCSqGSIb3DQEBCwUAA4IBAQCHhWxbNktCqEfIV/sAJEco4Yr88CcYrEeT\n"
    "KKJ4/srQPXvnmU+NNSyN9NfjDXAPVd18wJtQ+S6qgxZoFWRaaLvgJ51K0EBMo4nc\n"
    "9IgwnnldNJ5URIjOUkNSzXu7XGE1jVH6gh3F5NLm07tarZMFB89JlttXykwymRd7\n"
    "Lnw1wrHMAqTohzGxZVT9ayziT7vc7sL9ulHhD5/C+bLGBXYwiCtx5E9ckmO+wHSU\n"
    "fO272kmMPVvP0B7XQDgSbOauhKONx5h4RzTz91Xir4iww6rgjAp5FAVbkaikgpB1\n"
    "nIKboZPapzPGxygB/GlyhIP/UgPxVmcy7k9twcac0AfazyxzQ9E7\n"
    "-----END CERTIFICATE-----\n"
    ;

struct Paths {
  std::string dir, cert, file;
  Paths() {
    char tmpl[] = "/tmp/ombrisk-fuzz-sign-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    cert = dir + "/cert.pem";
    file = dir + "/candidate";
    Write(cert, std::string(kCertificate));
  }
  ~Paths() {
    unlink(file.c_str());
    unlink(cert.c_str());
    rmdir(dir.c_str());
  }
  static void Write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Paths paths;
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file;
  if (data[0] & 1) {
    file = std::string(64, 'P') + rest;
    for (int i = 0; i < 8; ++i) file += static_cast<char>((uint64_t(rest.size()) >> (8 * i)) & 0xff);
    file += "OMBRISK-SIGNED-1";
  } else {
    file = rest;
  }
  Paths::Write(paths.file, file);
  (void)omb::VerifyFileSignature(omb::Text(paths.file), paths.cert);
  return 0;
}
