// VerifyFileSignature against files signed at run time by tools/sign-update.sh with certificates
// made by tests/support/sign_make_cert.sh.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/system/signature.h"
#include "platform/text/text.h"
#include "support/signed_block.h"

using namespace omb;
using namespace omb::test;
namespace fs = std::filesystem;

namespace {

constexpr char kMarker[] = "OMBRISK-SIGNED-1";

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string LittleEndian64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

Text PathText(const std::string& native) { return FromUtf8(native); }

class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ombrisk-sign-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string makeCert = std::string(OMBRISK_SOURCE_DIR) + "/tests/support/sign_make_cert.sh";
    // The publisher, an unrelated signer, and a twin with the publisher's subject and serial.
    ASSERT_EQ(Shell(Quote(makeCert) + " " + Quote(Cert("pub")) + " " + Quote(Key("pub")) +
                  " '/CN=Ombrisk Publisher' 4242"),
              0);
    ASSERT_EQ(Shell(Quote(makeCert) + " " + Quote(Cert("other")) + " " + Quote(Key("other")) +
                  " '/CN=Someone Else'"),
              0);
    ASSERT_EQ(Shell(Quote(makeCert) + " " + Quote(Cert("twin")) + " " + Quote(Key("twin")) +
                  " '/CN=Ombrisk Publisher' 4242"),
              0);
    // Certificates of chosen validity periods: over long ago, not yet begun, and one that began
    // in the past and ends in the future, made the same way.
    for (const auto& [who, from, to] : {std::tuple{"expired", "20000101000000Z", "20010101000000Z"},
                                        std::tuple{"future", "20900101000000Z", "20910101000000Z"},
                                        std::tuple{"current", "20200101000000Z", "20900101000000Z"}})
      ASSERT_EQ(Shell(Quote(makeCert) + " " + Quote(Cert(who)) + " " + Quote(Key(who)) +
                      " '/CN=Ombrisk Publisher' 4243 " + from + " " + to),
                0)
          << who;
    // A publisher with an elliptic-curve key.
    ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 "
                    "-subj '/CN=Ombrisk Publisher' -keyout " +
                    Quote(Key("ec")) + " -out " + Quote(Cert("ec")) + " 2>/dev/null"),
              0);

    // Keys that are not plain RSA, with a subject that reads like RSA in the certificate's text.
    ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 "
                    "-subj '/CN=Public Key Algorithm: rsaEncryption' -keyout " +
                    Quote(Key("ec-named")) + " -out " + Quote(Cert("ec-named")) + " 2>/dev/null"),
              0);
    ASSERT_EQ(Shell("openssl req -x509 -newkey rsa-pss -pkeyopt rsa_keygen_bits:2048 -nodes -sha256 -days 3650 "
                    "-subj '/CN=Public Key Algorithm: rsaEncryption' -keyout " +
                    Quote(Key("pss")) + " -out " + Quote(Cert("pss")) + " 2>/dev/null"),
              0);
    for (const char* who : {"pub", "other"})
      ASSERT_EQ(Shell("openssl x509 -in " + Quote(Cert(who)) + " -outform DER -out " + Quote(Path(std::string(who) + "-cert.der"))), 0);

    // A program with every byte value and a run of random bytes, executable.
    std::string program;
    for (int i = 0; i < 256; ++i) program += static_cast<char>(i);
    std::mt19937 rng(7);
    for (int i = 0; i < 300000; ++i) program += static_cast<char>(rng() & 0xff);
    program_ = program;
    WriteAll(Path("program"), program_);
    chmod(Path("program").c_str(), 0755);

    ASSERT_EQ(Sign("program", "pub", "signed"), 0);
    ASSERT_EQ(Sign("program", "other", "signed-other"), 0);
    ASSERT_EQ(Sign("program", "twin", "signed-twin"), 0);
    WriteAll(Path("small"), program_.substr(0, 4096));
    ASSERT_EQ(Sign("small", "pub", "small-signed"), 0);
    signed_ = ReadAll(Path("signed"));
    ASSERT_GT(signed_.size(), program_.size() + 24);
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }
  static std::string Cert(const std::string& who) { return Path(who + "-cert.pem"); }
  static std::string Key(const std::string& who) { return Path(who + "-key.pem"); }
  static int Sign(const std::string& in, const std::string& who, const std::string& out) {
    const std::string tool = std::string(OMBRISK_SOURCE_DIR) + "/tools/sign-update.sh";
    return Shell(Quote(tool) + " " + Quote(Path(in)) + " " + Quote(Cert(who)) + " " +
               Quote(Key(who)) + " " + Quote(Path(out)));
  }
  // The openssl command line of tools/sign-update.sh, run directly (the tool refuses the
  // certificates that the program refuses), plus options; the whole signed file.
  static std::string SignDirectly(const std::string& who, const std::string& options = "") {
    const std::string sigPath = Path("direct.der");
    if (Shell("openssl cms -sign -binary -md sha256 -outform DER -nosmimecap -nocerts " + options + " -signer " +
              Quote(Cert(who)) + " -inkey " + Quote(Key(who)) + " -in " + Quote(Path("program")) + " -out " +
              Quote(sigPath) + " 2>/dev/null") != 0)
      return {};
    const std::string der = ReadAll(sigPath);
    return program_ + der + LittleEndian64(der.size()) + kMarker;
  }
  // Whether openssl's own CMS verification (no chain, the publisher's certificate given) accepts
  // the block of a signed file over the file's program part.
  static bool OpensslAccepts(const std::string& signedFile) {
    const std::string block = BlockOf(signedFile);
    WriteAll(Path("block.der"), block);
    WriteAll(Path("content"), signedFile.substr(0, signedFile.size() - 24 - block.size()));
    return Shell("openssl cms -verify -binary -inform DER -noverify -in " + Quote(Path("block.der")) + " -content " +
                 Quote(Path("content")) + " -certfile " + Quote(Cert("pub")) + " -out /dev/null 2>/dev/null") == 0;
  }
  // The publisher's signature (RSA PKCS #1 v1.5 over SHA-256, as CMS makes it) over the block's
  // signed attributes as they stand, put in place of the block's signature.
  static bool SignAttributesAgain(SignedBlock& block) {
    block.SortSignedAttributes();
    WriteAll(Path("attributes.der"), block.SignedAttributesAsSigned());
    if (Shell("openssl dgst -sha256 -sign " + Quote(Key("pub")) + " -out " + Quote(Path("attributes.sig")) + " " +
              Quote(Path("attributes.der"))) != 0)
      return false;
    const std::string signature = ReadAll(Path("attributes.sig"));
    block.signerField(kDerOctetString).contents = signature;
    return !signature.empty();
  }
  static std::size_t SignatureSize() { return signed_.size() - program_.size() - 24; }

  static bool VerifyBytes(const std::string& bytes, const std::string& cert) {
    WriteAll(Path("candidate"), bytes);
    return VerifyFileSignature(PathText(Path("candidate")), cert);
  }

  static std::string dir_;
  static std::string program_;
  static std::string signed_;
};

std::string SignatureTest::dir_;
std::string SignatureTest::program_;
std::string SignatureTest::signed_;

TEST_F(SignatureTest, ToolWritesTheDocumentedLayout) {
  ASSERT_GE(signed_.size(), 24u);
  EXPECT_EQ(signed_.substr(0, program_.size()), program_);
  EXPECT_EQ(signed_.substr(signed_.size() - 16), kMarker);
  EXPECT_EQ(signed_.substr(signed_.size() - 24, 8), LittleEndian64(SignatureSize()));
  EXPECT_EQ(static_cast<unsigned char>(signed_[program_.size()]), 0x30);  // DER SEQUENCE
  struct stat st {};
  ASSERT_EQ(stat(Path("signed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

struct Case {
  const char* name;
  // Makes the candidate file's bytes from the program and its signed form.
  std::function<std::string(const std::string& program, const std::string& signedFile)> make;
  const char* cert;  // "pub", "other", "twin", "" for none, or one of the odd paths below
  bool expected;
};

std::string Flip(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

TEST_F(SignatureTest, TableOfFiles) {
  const std::size_t n = program_.size();
  const std::size_t sig = SignatureSize();
  const std::string signedOther = ReadAll(Path("signed-other"));
  const std::string signedTwin = ReadAll(Path("signed-twin"));
  const std::vector<Case> cases = {
      {"correctly signed", [](auto&, auto& s) { return s; }, "pub", true},
      {"unsigned program", [](auto& p, auto&) { return p; }, "pub", false},
      {"first program byte changed", [](auto&, auto& s) { return Flip(s, 0); }, "pub", false},
      {"middle program byte changed", [n](auto&, auto& s) { return Flip(s, n / 2); }, "pub", false},
      {"last program byte changed", [n](auto&, auto& s) { return Flip(s, n - 1); }, "pub", false},
      {"byte added to the program",
       [n](auto&, auto& s) { return s.substr(0, n) + "x" + s.substr(n); }, "pub", false},
      {"first signature byte changed", [n](auto&, auto& s) { return Flip(s, n); }, "pub", false},
      {"middle signature byte changed", [n, sig](auto&, auto& s) { return Flip(s, n + sig / 2); },
       "pub", false},
      {"last signature byte changed", [n, sig](auto&, auto& s) { return Flip(s, n + sig - 1); },
       "pub", false},
      {"length byte changed",
       [](auto&, auto& s) { return Flip(s, s.size() - 24); }, "pub", false},
      {"marker byte changed", [](auto&, auto& s) { return Flip(s, s.size() - 1); }, "pub", false},
      {"missing marker", [](auto&, auto& s) { return s.substr(0, s.size() - 16); }, "pub", false},
      {"last byte cut off", [](auto&, auto& s) { return s.substr(0, s.size() - 1); }, "pub", false},
      {"cut inside the signature", [n, sig](auto&, auto& s) { return s.substr(0, n + sig / 2); },
       "pub", false},
      {"cut inside the signature, trailer kept",
       [n, sig](auto&, auto& s) { return s.substr(0, n + sig / 2) + s.substr(s.size() - 24); },
       "pub", false},
      {"cut inside the program", [n](auto&, auto& s) { return s.substr(0, n / 2); }, "pub", false},
      {"cut inside the program, signature kept",
       [n](auto&, auto& s) { return s.substr(0, n / 2) + s.substr(n); }, "pub", false},
      {"signed by another certificate", [&](auto&, auto&) { return signedOther; }, "pub", false},
      {"signed by a certificate with the same subject and serial",
       [&](auto&, auto&) { return signedTwin; }, "pub", false},
      {"another signer, checked against its own certificate",
       [&](auto&, auto&) { return signedOther; }, "other", true},
      {"publisher's file checked against another certificate", [](auto&, auto& s) { return s; },
       "other", false},
      {"publisher's file checked against the twin", [](auto&, auto& s) { return s; }, "twin",
       false},
      {"another file's signature on this program",
       [n, &signedOther](auto& p, auto&) { return p + signedOther.substr(n); }, "other", true},
      {"no certificate configured", [](auto&, auto& s) { return s; }, "", false},
      {"certificate file missing", [](auto&, auto& s) { return s; }, "missing.pem", false},
      {"certificate path is a directory", [](auto&, auto& s) { return s; }, "/", false},
      {"certificate file is a key", [](auto&, auto& s) { return s; }, "key", false},
      {"certificate file is garbage", [](auto&, auto& s) { return s; }, "garbage", false},
      {"empty file", [](auto&, auto&) { return std::string(); }, "pub", false},
      {"only the marker", [](auto&, auto&) { return std::string(kMarker); }, "pub", false},
      {"marker with a huge length",
       [](auto&, auto&) { return LittleEndian64(~0ull) + kMarker; }, "pub", false},
      {"marker with a length just past the file",
       [](auto&, auto&) { return std::string(100, 'a') + LittleEndian64(101) + kMarker; }, "pub",
       false},
      {"marker with length zero",
       [](auto& p, auto&) { return p + LittleEndian64(0) + kMarker; }, "pub", false},
      {"signature and trailer with no program",
       [n](auto&, auto& s) { return s.substr(n); }, "pub", false},
      {"garbage where the signature goes",
       [n](auto& p, auto&) { return p + std::string(500, '\x30') + LittleEndian64(500) + kMarker; },
       "pub", false},
  };
  WriteAll(Path("garbage-cert.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cert = c.cert;
    if (cert == "pub" || cert == "other" || cert == "twin")
      cert = Cert(cert);
    else if (cert == "key")
      cert = Key("pub");
    else if (cert == "garbage")
      cert = Path("garbage-cert.pem");
    else if (cert == "missing.pem")
      cert = Path("missing.pem");
    EXPECT_EQ(VerifyBytes(c.make(program_, signed_), cert), c.expected);
  }
}

// No byte of the signature block or the trailer can change without the check failing.
TEST_F(SignatureTest, EveryByteAfterTheProgramMatters) {
  const std::string small = ReadAll(Path("small-signed"));
  const std::size_t programSize = 4096;
  ASSERT_GT(small.size(), programSize + 24);
  ASSERT_TRUE(VerifyBytes(small, Cert("pub")));
  for (std::size_t at = programSize; at < small.size(); ++at) {
    for (unsigned char mask : {0x01, 0x80, 0xff}) {
      std::string bytes = small;
      bytes[at] = static_cast<char>(bytes[at] ^ mask);
      EXPECT_FALSE(VerifyBytes(bytes, Cert("pub")))
          << "offset " << at - programSize << " mask " << int(mask);
    }
  }
}

TEST_F(SignatureTest, MissingFileOrEmptyPathIsFalse) {
  EXPECT_FALSE(VerifyFileSignature(PathText(Path("no-such-file")), Cert("pub")));
  EXPECT_FALSE(VerifyFileSignature(Text(), Cert("pub")));
  EXPECT_FALSE(VerifyFileSignature(PathText(dir_), Cert("pub")));
}

// Signatures made straight with the openssl command line in other shapes. Only the block that
// tools/sign-update.sh makes is accepted: with its three signed attributes and no others, even
// though the signer alone chooses them; without signed attributes the signature covers the program
// part itself, which lets the attributes of any signed update pass for a program. A certificate
// carried inside, even the publisher's own, is a field the signature does not bind, and so is a
// signer named by its key identifier.
TEST_F(SignatureTest, OtherShapesOfTheSameSignature) {
  struct Shape {
    const char* name;
    const char* options;
    bool expected;
  };
  const std::vector<Shape> shapes = {
      {"as the tool makes it", "-nocerts", true},
      {"no signed attributes", "-noattr -nocerts", false},
      {"a further signed attribute", "-nocerts -cades", false},
      {"certificate carried", "", false},
      {"no attributes, certificate carried", "-noattr", false},
      {"a stranger's certificate carried too", "-certfile OTHER", false},
      {"signer named by its key identifier", "-nocerts -keyid", false},
      {"SHA-1 digest", "-nocerts -md sha1", false},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    std::string options = s.options;
    if (auto at = options.find("OTHER"); at != std::string::npos)
      options.replace(at, 5, Quote(Cert("other")));
    const std::string sigPath = Path("shape.der");
    ASSERT_EQ(Shell("openssl cms -sign -binary -md sha256 -outform DER -nosmimecap " + options +
                  " -signer " + Quote(Cert("pub")) + " -inkey " + Quote(Key("pub")) + " -in " +
                  Quote(Path("program")) + " -out " + Quote(sigPath) + " 2>/dev/null"),
              0);
    const std::string der = ReadAll(sigPath);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(VerifyBytes(program_ + der + LittleEndian64(der.size()) + kMarker, Cert("pub")),
              s.expected);
  }
}

// What an attacker on the network path can do to a signed update without the publisher's key: add
// fields that nothing signs, or change the ones that nothing signs. openssl's own verification
// still accepts most of these blocks; this check accepts none of them.
TEST_F(SignatureTest, NothingCanBeAddedToOrChangedInTheBlock) {
  const auto parsed = SignedBlock::Parse(BlockOf(signed_));
  ASSERT_TRUE(parsed.has_value());
  const std::string publisherCert = ReadAll(Path("pub-cert.der"));
  const std::string otherCert = ReadAll(Path("other-cert.der"));
  ASSERT_FALSE(publisherCert.empty());
  ASSERT_FALSE(otherCert.empty());
  constexpr std::size_t kCap = 1u << 20;

  struct Edit {
    const char* name;
    std::function<void(SignedBlock&)> apply;
    bool opensslAccepts;  // what `openssl cms -verify` says of the edited block
    bool expected;
    // The edited signed attributes signed again with the publisher's key: a block that the
    // publisher could have made with another tool, its signature valid.
    bool signedAgain = false;
    // The program part of the file made from the unedited block; none: the signed program.
    std::function<std::string(SignedBlock& unedited)> program = nullptr;
  };
  const auto without = [](const std::string& type) {
    return [type](SignedBlock& b) {
      auto& all = b.signedAttributes().children;
      const auto before = all.size();
      std::erase_if(all, [&](const DerNode& a) { return a.children[0].contents == type; });
      ASSERT_EQ(all.size(), before - 1);
    };
  };
  const auto twice = [](const std::string& type) {
    return [type](SignedBlock& b) {
      const DerNode copy = b.signedAttribute(type);
      ASSERT_EQ(copy.tag, kDerSequence);
      b.signedAttributes().children.push_back(copy);
    };
  };
  // The one value of an attribute of the signed attributes.
  const auto valueOf = [](SignedBlock& b, const std::string& type) -> DerNode& {
    return b.signedAttribute(type).children.at(1).children.at(0);
  };
  const std::vector<Edit> edits = {
      {"none (the block parsed and written again)", [](SignedBlock&) {}, true, true},
      {"an unsigned attribute with a line of shell",
       [](SignedBlock& b) {
         b.signerFields().push_back(DerNode::Constructed(kDerContext1, {PrivateAttribute("\ntouch injected\n")}));
       },
       true, false},
      {"an unsigned attribute that fills the block to just under the cap",
       [&](SignedBlock& b) {
         const std::size_t room = kCap - 64 - BlockOf(signed_).size();
         b.signerFields().push_back(
             DerNode::Constructed(kDerContext1, {PrivateAttribute(std::string(room, '#'))}));
       },
       true, false},
      {"a CRL",
       [](SignedBlock& b) {
         const DerNode issuer = b.signerField(kDerSequence, 0).children[0];
         b.InsertBeforeSignerInfos(DerNode::Constructed(kDerContext1, {SomeCrl(issuer)}));
       },
       true, false},
      {"the publisher's own certificate",
       [&](SignedBlock& b) {
         b.InsertBeforeSignerInfos(DerNode::Constructed(kDerContext0, {*DerNode::Parse(publisherCert)}));
       },
       true, false},
      {"another certificate",
       [&](SignedBlock& b) {
         b.InsertBeforeSignerInfos(DerNode::Constructed(kDerContext0, {*DerNode::Parse(otherCert)}));
       },
       true, false},
      {"a second digest algorithm in the SignedData",
       [](SignedBlock& b) {
         b.digestAlgorithms().children.push_back(
             DerNode::Constructed(kDerSequence, {DerNode::Primitive(kDerOid, kOidSha512)}));
       },
       true, false},
      {"NULL parameters on the SignedData's digest algorithm",
       [](SignedBlock& b) { b.digestAlgorithms().children[0].children.push_back(DerNode::Primitive(kDerNull, "")); },
       true, false},
      {"the signature algorithm without its NULL parameters",
       [](SignedBlock& b) { b.signerField(kDerSequence, 2).children.pop_back(); }, true, false},
      {"NULL parameters on the signer's digest algorithm",
       [](SignedBlock& b) { b.signerField(kDerSequence, 1).children.push_back(DerNode::Primitive(kDerNull, "")); },
       true, false},
      {"the signature algorithm named sha256WithRSAEncryption",
       [](SignedBlock& b) { b.signerField(kDerSequence, 2).children[0].contents = kOidSha256WithRsa; }, true,
       false},
      {"the SignedData's version changed",
       [](SignedBlock& b) { b.signedDataFields()[0].contents = "\x03"; }, true, false},
      {"the SignerInfo's version changed",
       [](SignedBlock& b) { b.signerFields()[0].contents = "\x03"; }, true, false},
      {"the signature value changed",
       [](SignedBlock& b) { b.signerField(kDerOctetString).contents[100] ^= 0x20; }, false, false},
      {"the program carried inside as content",
       [](SignedBlock& b) {
         b.signedDataFields()[2].children.push_back(
             DerNode::Constructed(kDerContext0, {DerNode::Primitive(kDerOctetString, program_)}));
       },
       true, false},
      // Without signed attributes the signature is checked over the content itself; the DER of the
      // signed attributes is exactly what the publisher's key signed, so it passes as a program.
      {"the signed attributes left out, their DER made the program",
       [](SignedBlock& b) { b.RemoveSignedAttributes(); }, true, false, false,
       [](SignedBlock& unedited) { return unedited.SignedAttributesAsSigned(); }},
      {"the signed attributes left out", [](SignedBlock& b) { b.RemoveSignedAttributes(); }, false, false},
      {"none, the signed attributes signed again", [](SignedBlock&) {}, true, true, true},
      {"no content type", without(kOidContentType), false, false, true},
      {"no signing time", without(kOidSigningTime), true, false, true},
      {"no message digest", without(kOidMessageDigest), false, false, true},
      {"the content type twice", twice(kOidContentType), false, false, true},
      {"the signing time twice", twice(kOidSigningTime), false, false, true},
      {"the message digest twice", twice(kOidMessageDigest), false, false, true},
      {"a further signed attribute",
       [](SignedBlock& b) { b.signedAttributes().children.push_back(PrivateAttribute("publisher's note")); }, true,
       false, true},
      {"the content type id-signedData",
       [&](SignedBlock& b) { valueOf(b, kOidContentType).contents = kOidSignedData; }, true, false, true},
      {"the content's type and the content type attribute id-signedData",
       [&](SignedBlock& b) {
         b.signedDataFields()[2].children[0].contents = kOidSignedData;
         valueOf(b, kOidContentType).contents = kOidSignedData;
       },
       true, false, true},
      {"the message digest with a second value",
       [&](SignedBlock& b) {
         auto& values = b.signedAttribute(kOidMessageDigest).children.at(1).children;
         values.push_back(values.at(0));
       },
       false, false, true},
      {"the message digest a byte longer",
       [&](SignedBlock& b) { valueOf(b, kOidMessageDigest).contents += '\0'; }, false, false, true},
      {"the signing time in month 13",
       [&](SignedBlock& b) { valueOf(b, kOidSigningTime) = DerNode::Primitive(kDerUtcTime, "261301000000Z"); },
       true, false, true},
      {"the signing time a GeneralizedTime of a year UTCTime is for",
       [&](SignedBlock& b) {
         valueOf(b, kOidSigningTime) = DerNode::Primitive(kDerGeneralizedTime, "20260101000000Z");
       },
       true, false, true},
      {"the signing time with fractions of a second",
       [&](SignedBlock& b) {
         valueOf(b, kOidSigningTime) = DerNode::Primitive(kDerGeneralizedTime, "20500101000000.5Z");
       },
       true, false, true},
      {"the signing time a GeneralizedTime of a year past 2049",
       [&](SignedBlock& b) {
         valueOf(b, kOidSigningTime) = DerNode::Primitive(kDerGeneralizedTime, "20500101000000Z");
       },
       true, true, true},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    SignedBlock block = *parsed;
    e.apply(block);
    if (e.signedAgain) {
      ASSERT_TRUE(SignAttributesAgain(block));
    }
    const std::string edited = block.Encode();
    ASSERT_LT(edited.size(), kCap);
    SignedBlock unedited = *parsed;
    const std::string file = e.program ? SignedFile(e.program(unedited), edited) : WithBlock(signed_, edited);
    EXPECT_EQ(OpensslAccepts(file), e.opensslAccepts);
    EXPECT_EQ(VerifyBytes(file, Cert("pub")), e.expected);
  }

  // Bytes after the block's DER, inside the length the trailer gives: a comment and a command.
  const std::string block = BlockOf(signed_);
  EXPECT_FALSE(VerifyBytes(WithBlock(signed_, block + "\ntouch injected\n"), Cert("pub")));
  EXPECT_FALSE(VerifyBytes(WithBlock(signed_, block + std::string(1, '\0')), Cert("pub")));
}

// The publisher's certificate counts only within its validity period, and only with an RSA key.
// The tool refuses to sign with a certificate that the program would refuse.
TEST_F(SignatureTest, CertificateMustBeValidNowAndRsa) {
  struct Period {
    const char* who;
    bool expected;
  };
  for (const Period& p : {Period{"expired", false}, Period{"future", false}, Period{"current", true},
                          Period{"ec", false}, Period{"ec-named", false}, Period{"pss", false}}) {
    SCOPED_TRACE(p.who);
    const std::string file = SignDirectly(p.who);
    if (file.empty()) {
      ADD_FAILURE() << "openssl could not sign";
    } else {
      EXPECT_EQ(VerifyBytes(file, Cert(p.who)), p.expected);
    }
    EXPECT_EQ(Sign("program", p.who, std::string("tool-") + p.who) == 0, p.expected);
  }
}

// The update's path and the certificate's path reach their files byte for byte, also in a folder
// whose name is raw GBK bytes (not UTF-8).
TEST_F(SignatureTest, PathsInAFolderNamedInRawGbkBytes) {
  const std::string folder = Path("\310\355\274\376");
  ASSERT_TRUE(fs::create_directory(folder));
  WriteAll(folder + "/signed", signed_);
  WriteAll(folder + "/pub-cert.pem", ReadAll(Cert("pub")));
  EXPECT_TRUE(VerifyFileSignature(FromNativePath(folder + "/signed"), folder + "/pub-cert.pem"));
  EXPECT_TRUE(VerifyFileSignature(OpenedFile::OpenNoFollow(FromNativePath(folder + "/signed")), folder + "/pub-cert.pem"));
  fs::remove_all(folder);
}

TEST_F(SignatureTest, SignsAProgramOfSeveralMegabytes) {
  std::string big(6 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(11);
  for (char& c : big) c = static_cast<char>(rng() & 0xff);
  WriteAll(Path("big"), big);
  ASSERT_EQ(Sign("big", "pub", "big-signed"), 0);
  EXPECT_TRUE(VerifyFileSignature(PathText(Path("big-signed")), Cert("pub")));
  std::string tampered = ReadAll(Path("big-signed"));
  tampered[big.size() - 5000] ^= 0x40;
  EXPECT_FALSE(VerifyBytes(tampered, Cert("pub")));
}

TEST_F(SignatureTest, AnOpenedFileIsCheckedWhateverItsNameNamesLater) {
  const std::string name = Path("opened");
  WriteAll(name, signed_);
  const OpenedFile signedFile = OpenedFile::OpenNoFollow(PathText(name));
  ASSERT_TRUE(signedFile.valid());
  WriteAll(Path("swap"), program_);  // unsigned, put at the name
  ASSERT_EQ(std::rename(Path("swap").c_str(), name.c_str()), 0);
  EXPECT_TRUE(VerifyFileSignature(signedFile, Cert("pub")));
  EXPECT_TRUE(VerifyFileSignature(signedFile, Cert("pub")));  // a second check reads it whole again
  EXPECT_FALSE(VerifyFileSignature(signedFile, Cert("other")));
  EXPECT_FALSE(VerifyFileSignature(PathText(name), Cert("pub")));

  const OpenedFile unsignedFile = OpenedFile::OpenNoFollow(PathText(name));
  ASSERT_TRUE(unsignedFile.valid());
  WriteAll(Path("swap"), signed_);
  ASSERT_EQ(std::rename(Path("swap").c_str(), name.c_str()), 0);
  EXPECT_FALSE(VerifyFileSignature(unsignedFile, Cert("pub")));

  // A link at the name is never opened, nor is anything but a regular file.
  ASSERT_EQ(symlink(Path("signed").c_str(), Path("link").c_str()), 0);
  EXPECT_FALSE(OpenedFile::OpenNoFollow(PathText(Path("link"))).valid());
  EXPECT_FALSE(VerifyFileSignature(OpenedFile::OpenNoFollow(PathText(Path("link"))), Cert("pub")));
  EXPECT_FALSE(OpenedFile::OpenNoFollow(PathText(dir_)).valid());
  EXPECT_FALSE(VerifyFileSignature(OpenedFile(), Cert("pub")));
}

}  // namespace
