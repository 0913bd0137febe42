// Code signature check of a downloaded executable (see signature.h for the file layout).
//
// Layout, from the end of the file backwards:
//   last 16 bytes   the marker "OMBRISK-SIGNED-1"
//   8 bytes before  N, the length of the signature, little-endian
//   N bytes before  a detached CMS SignedData in DER, SHA-256, over every byte before it
//   the rest        the program P
//
// The program part is streamed from the file through a BIO that stops at P's end, so a large
// program is never loaded whole. The signer must be exactly the configured certificate: the CMS is
// verified against that one certificate only (no chain to an authority is needed), and the one
// signer found must compare equal to it. The certificate must hold an RSA key and be within its
// validity period at the time of the check. The parts of the CMS that the signature does not cover
// are held to the one shape that tools/sign-update.sh makes (see ExpectedBlock), so no byte of the
// block can change, and none can be added, without the check failing. The signed attributes, which
// the signature covers, are held to the tool's three as well (see ReadSignedAttributes): without
// them the signature would be checked over the program part itself.
#include "platform/system/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/system/files.h"

namespace omb {
namespace {

constexpr char kMarker[] = "OMBRISK-SIGNED-1";
constexpr std::size_t kMarkerSize = 16;
constexpr std::size_t kTrailerSize = 8 + kMarkerSize;
// A block of ours (one signer, its signed attributes and signature, no certificate) is well under
// a few kilobytes; anything far larger is not one of ours and is refused before it is read.
constexpr std::uint64_t kMaxSignatureSize = 1u << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct X509StackShallowFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct MethFree {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

// --- a read-only BIO over the first `limit` bytes from the current position of a FILE, which also
// takes the SHA-256 of the bytes it hands out.

struct LimitedFile {
  std::FILE* file;
  std::uint64_t left;
  bool failed;
  EVP_MD_CTX* digest;
};

int LimitedRead(BIO* bio, char* out, int size) {
  auto* state = static_cast<LimitedFile*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!state || size <= 0 || state->left == 0) return 0;
  std::size_t want = static_cast<std::size_t>(size);
  if (want > state->left) want = static_cast<std::size_t>(state->left);
  std::size_t got = std::fread(out, 1, want, state->file);
  state->left -= got;
  if (got > 0 && EVP_DigestUpdate(state->digest, out, got) != 1) state->failed = true;
  if (got < want) {
    // The file shrank under us or could not be read: never let that pass as a short program.
    state->failed = true;
    state->left = 0;
    return got > 0 ? static_cast<int>(got) : -1;
  }
  return static_cast<int>(got);
}

long LimitedCtrl(BIO* bio, int cmd, long, void*) {
  auto* state = static_cast<LimitedFile*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_EOF:
      return (!state || state->left == 0) ? 1 : 0;
    case BIO_CTRL_PENDING:
      return 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int LimitedCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int LimitedDestroy(BIO* bio) {
  BIO_set_data(bio, nullptr);  // the state belongs to the caller
  return 1;
}

std::unique_ptr<BIO_METHOD, MethFree> MakeLimitedMethod() {
  std::unique_ptr<BIO_METHOD, MethFree> meth(
      BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ombrisk limited file"));
  if (!meth) return nullptr;
  if (!BIO_meth_set_read(meth.get(), LimitedRead) || !BIO_meth_set_ctrl(meth.get(), LimitedCtrl) ||
      !BIO_meth_set_create(meth.get(), LimitedCreate) ||
      !BIO_meth_set_destroy(meth.get(), LimitedDestroy))
    return nullptr;
  return meth;
}

std::unique_ptr<X509, X509Free> LoadCertificate(const std::string& certPath) {
  FilePtr f(std::fopen(certPath.c_str(), "rb"));
  if (!f) return nullptr;
  struct stat st {};
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::unique_ptr<X509, X509Free>(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

// --- the one shape of block that tools/sign-update.sh makes.
//
// CMS leaves much of a SignedData outside the signature: its version numbers, the set of digest
// algorithms, the signer's identifier and algorithm identifiers, certificates, CRLs and unsigned
// attributes. Any of them could carry bytes of an attacker's choosing (an update that is a script
// reads on into the block), so the block is held to exactly what the tool makes:
//
//   ContentInfo { id-signedData, [0] SignedData {
//     version 1, digestAlgorithms { sha256 }, encapContentInfo { id-data } (detached),
//     signerInfos { SignerInfo {
//       version 1, sid: the configured certificate's issuer and serial number, digest sha256
//       (parameters absent), [0] signedAttrs, signature algorithm rsaEncryption with NULL
//       parameters, signature } } } }
//
// and nothing else: no certificates, no CRLs, no unsigned attributes. Every byte is then a constant,
// a byte of the configured certificate, or a byte of the signed attributes or the signature
// value, which the signature binds (an RSA PKCS #1 v1.5 signature is the one value that verifies).
//
// Each field that decides what the signature covers is pinned by that: the content is detached
// id-data (an eContent carried inside would be verified instead of the file's program part), the
// signer's version 1 goes with its issuer and serial, the one digest is SHA-256 without
// parameters, the signature is rsaEncryption (PKCS #1 v1.5) with NULL parameters. And the signed
// attributes must be there: without them CMS checks the signature over the content itself, and
// the DER of any signed update's attributes, which the publisher's key signed, would pass as a
// program of its own with the same signature value. So they are held to what the tool writes,
// each once and nothing else (ReadSignedAttributes), and their message digest is the SHA-256 of
// the program part as this check reads it.

using DerBytes = std::vector<unsigned char>;

constexpr unsigned char kIdSignedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr unsigned char kIdData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr unsigned char kVersion1[] = {0x02, 0x01, 0x01};
// The attribute types that `openssl cms -sign -nosmimecap` signs.
constexpr unsigned char kIdContentType[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
constexpr unsigned char kIdMessageDigest[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
constexpr unsigned char kIdSigningTime[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};
constexpr unsigned char kTagOctetString = 0x04, kTagUtcTime = 0x17, kTagGeneralizedTime = 0x18,
                        kTagSequence = 0x30, kTagSet = 0x31, kTagSignedAttributes = 0xA0;
// AlgorithmIdentifier { id-sha256 } with its parameters absent, as OpenSSL writes it.
constexpr unsigned char kSha256[] = {0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01};
// AlgorithmIdentifier { rsaEncryption, NULL }.
constexpr unsigned char kRsaEncryption[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                            0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

template <std::size_t N>
void Append(DerBytes& out, const unsigned char (&bytes)[N]) {
  out.insert(out.end(), bytes, bytes + N);
}
void Append(DerBytes& out, const DerBytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// One element in DER: the tag, the length in its shortest form, the contents.
DerBytes Tlv(unsigned char tag, const DerBytes& contents) {
  DerBytes out{tag};
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    unsigned char length[sizeof(std::size_t)];
    int count = 0;
    for (std::size_t v = n; v != 0; v >>= 8) length[count++] = static_cast<unsigned char>(v & 0xFF);
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count > 0) out.push_back(length[--count]);
  }
  Append(out, contents);
  return out;
}

struct Der {
  const unsigned char* p;
  long left;
};

// Reads one element: `whole` spans it with its header, `inner` its contents; `d` moves past it.
bool NextElement(Der& d, int& tag, int& cls, Der& whole, Der& inner) {
  if (d.left <= 0) return false;
  const unsigned char* q = d.p;
  long length = 0;
  const int ret = ASN1_get_object(&q, &length, &tag, &cls, d.left);
  if ((ret & 0x80) || (ret & 0x01)) return false;  // error or indefinite length: not DER
  const long header = static_cast<long>(q - d.p);
  if (length < 0 || length > d.left - header) return false;
  whole = Der{d.p, header + length};
  inner = Der{q, length};
  d.p = q + length;
  d.left -= header + length;
  return true;
}

bool Enter(Der& d, int wantTag, int wantClass, Der& inner) {
  int tag = 0, cls = 0;
  Der whole{};
  return NextElement(d, tag, cls, whole, inner) && tag == wantTag && cls == wantClass;
}

// Reads one element whose identifier octet is exactly `identifier` (tag, class and form).
bool Next(Der& d, unsigned char identifier, Der& whole, Der& inner) {
  int tag = 0, cls = 0;
  return NextElement(d, tag, cls, whole, inner) && whole.left > 0 && whole.p[0] == identifier;
}

template <std::size_t N>
bool Same(const Der& element, const unsigned char (&bytes)[N]) {
  return element.left == static_cast<long>(N) && std::memcmp(element.p, bytes, N) == 0;
}

bool Digits(const unsigned char* p, int count) {
  for (int i = 0; i < count; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// A signing time as OpenSSL writes one: in whole seconds and UTC ("Z"), a UTCTime for the years
// 1950 to 2049 and a GeneralizedTime for any other, and a real moment of the calendar.
bool IsSigningTime(const Der& whole, const Der& inner) {
  const unsigned char identifier = whole.p[0];
  const int digits = identifier == kTagUtcTime ? 12 : identifier == kTagGeneralizedTime ? 14 : -1;
  if (digits < 0 || inner.left != digits + 1 || !Digits(inner.p, digits) || inner.p[digits] != 'Z') return false;
  if (identifier == kTagGeneralizedTime) {
    const int year = (inner.p[0] - '0') * 1000 + (inner.p[1] - '0') * 100 + (inner.p[2] - '0') * 10 + (inner.p[3] - '0');
    if (year >= 1950 && year <= 2049) return false;
  }
  const unsigned char* p = whole.p;
  std::unique_ptr<ASN1_TIME, TimeFree> time(d2i_ASN1_TIME(nullptr, &p, whole.left));
  return time && p == whole.p + whole.left && ASN1_TIME_check(time.get()) == 1;
}

// The signed attributes (with their [0] header) as the tool makes them: the content type id-data,
// the signing time and the message digest (the 32 bytes of a SHA-256), each once with one value,
// and no other attribute. Gives the message digest. (Their order and encoding are held to DER
// with the rest of the block.)
bool ReadSignedAttributes(const DerBytes& signedAttributes, DerBytes& messageDigest) {
  Der all{signedAttributes.data(), static_cast<long>(signedAttributes.size())};
  Der whole{}, set{};
  if (!Next(all, kTagSignedAttributes, whole, set) || all.left != 0) return false;
  bool contentType = false, signingTime = false, digest = false;
  while (set.left > 0) {
    Der attribute{}, type{}, typeInner{}, values{}, value{}, valueInner{};
    int tag = 0, cls = 0;
    if (!Next(set, kTagSequence, whole, attribute)) return false;
    if (!NextElement(attribute, tag, cls, type, typeInner)) return false;
    if (!Next(attribute, kTagSet, whole, values) || attribute.left != 0) return false;
    if (!NextElement(values, tag, cls, value, valueInner) || values.left != 0) return false;  // one value
    if (Same(type, kIdContentType)) {
      if (contentType || !Same(value, kIdData)) return false;
      contentType = true;
    } else if (Same(type, kIdSigningTime)) {
      if (signingTime || !IsSigningTime(value, valueInner)) return false;
      signingTime = true;
    } else if (Same(type, kIdMessageDigest)) {
      if (digest || value.p[0] != kTagOctetString || valueInner.left != SHA256_DIGEST_LENGTH) return false;
      messageDigest.assign(valueInner.p, valueInner.p + valueInner.left);
      digest = true;
    } else {
      return false;
    }
  }
  return contentType && signingTime && digest;
}

// The parts of the block that the signature binds: the signed attributes (with their header) and
// the signature value. Only found here; whether everything around them has the one allowed shape
// is told by comparing the whole block with ExpectedBlock.
struct BoundParts {
  DerBytes signedAttributes;
  DerBytes signature;
};

bool FindBoundParts(const std::vector<unsigned char>& block, BoundParts& out) {
  Der all{block.data(), static_cast<long>(block.size())};
  Der contentInfo{}, explicitContent{}, signedData{}, element{}, inner{}, infos{}, info{};
  if (!Enter(all, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, contentInfo)) return false;
  int tag = 0, cls = 0;
  if (!NextElement(contentInfo, tag, cls, element, inner)) return false;  // content type
  if (!Enter(contentInfo, 0, V_ASN1_CONTEXT_SPECIFIC, explicitContent)) return false;
  if (!Enter(explicitContent, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, signedData)) return false;
  // The signer infos are the last element of the SignedData.
  bool any = false;
  while (signedData.left > 0) {
    if (!NextElement(signedData, tag, cls, element, infos)) return false;
    any = true;
  }
  if (!any || tag != V_ASN1_SET || cls != V_ASN1_UNIVERSAL) return false;
  if (!Enter(infos, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, info)) return false;
  while (info.left > 0) {
    if (!NextElement(info, tag, cls, element, inner)) return false;
    if (tag == 0 && cls == V_ASN1_CONTEXT_SPECIFIC) {
      out.signedAttributes.assign(element.p, element.p + element.left);
    } else if (tag == V_ASN1_OCTET_STRING && cls == V_ASN1_UNIVERSAL) {
      out.signature.assign(inner.p, inner.p + inner.left);
    }
  }
  return !out.signature.empty();
}

// The block as the tool makes it for this certificate, around the bound parts found in a block.
bool ExpectedBlock(X509* certificate, const BoundParts& bound, DerBytes& out) {
  unsigned char* issuer = nullptr;
  unsigned char* serial = nullptr;
  const int issuerSize = i2d_X509_NAME(X509_get_issuer_name(certificate), &issuer);
  const int serialSize = i2d_ASN1_INTEGER(X509_get_serialNumber(certificate), &serial);
  const bool ok = issuerSize > 0 && serialSize > 0;
  DerBytes issuerAndSerial;
  if (ok) {
    issuerAndSerial.assign(issuer, issuer + issuerSize);
    issuerAndSerial.insert(issuerAndSerial.end(), serial, serial + serialSize);
  }
  OPENSSL_free(issuer);
  OPENSSL_free(serial);
  if (!ok) return false;

  DerBytes signerInfo;
  Append(signerInfo, kVersion1);
  Append(signerInfo, Tlv(0x30, issuerAndSerial));
  Append(signerInfo, kSha256);
  Append(signerInfo, bound.signedAttributes);
  Append(signerInfo, kRsaEncryption);
  Append(signerInfo, Tlv(0x04, bound.signature));

  DerBytes digestAlgorithms, encapContentInfo, signedData, contentInfo;
  Append(digestAlgorithms, kSha256);
  Append(encapContentInfo, kIdData);
  Append(signedData, kVersion1);
  Append(signedData, Tlv(0x31, digestAlgorithms));
  Append(signedData, Tlv(0x30, encapContentInfo));
  Append(signedData, Tlv(0x31, Tlv(0x30, signerInfo)));
  Append(contentInfo, kIdSignedData);
  Append(contentInfo, Tlv(0xA0, Tlv(0x30, signedData)));
  out = Tlv(0x30, contentInfo);
  return true;
}

// The block has the tool's shape, its signed attributes included; gives their message digest.
bool HasToolShape(const std::vector<unsigned char>& block, X509* certificate, DerBytes& messageDigest) {
  BoundParts bound;
  DerBytes expected;
  return FindBoundParts(block, bound) && ReadSignedAttributes(bound.signedAttributes, messageDigest) &&
         ExpectedBlock(certificate, bound, expected) && expected == block;
}

// The publisher's certificate: an RSA key (whose signatures cannot be altered and still verify),
// within its validity period now.
bool CertificateUsableNow(X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return false;
  const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
  // -1: at or before now; 1: after now; 0: unreadable.
  return notBefore && notAfter && X509_cmp_current_time(notBefore) < 0 && X509_cmp_current_time(notAfter) > 0;
}

bool VerifyImpl(FilePtr file, const std::string& certPath) {
  if (certPath.empty() || !file) return false;
  std::unique_ptr<X509, X509Free> trusted = LoadCertificate(certPath);
  if (!trusted || !CertificateUsableNow(trusted.get())) return false;

  struct stat st {};
  if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  if (fileSize <= kTrailerSize) return false;

  // Trailer: the block's length and the marker. The length places the boundary between the program
  // and the block, so every value but the true one fails one of the checks below.
  unsigned char trailer[kTrailerSize];
  if (fseeko(file.get(), static_cast<off_t>(fileSize - kTrailerSize), SEEK_SET) != 0) return false;
  if (std::fread(trailer, 1, kTrailerSize, file.get()) != kTrailerSize) return false;
  if (std::memcmp(trailer + 8, kMarker, kMarkerSize) != 0) return false;
  std::uint64_t sigSize = 0;
  for (int i = 7; i >= 0; --i) sigSize = (sigSize << 8) | trailer[i];
  if (sigSize == 0 || sigSize > kMaxSignatureSize || sigSize > fileSize - kTrailerSize) return false;
  const std::uint64_t programSize = fileSize - kTrailerSize - sigSize;
  if (programSize == 0) return false;  // nothing was signed

  // Signature block: exactly sigSize bytes, of the one shape the tool makes (no byte to spare), and
  // canonical DER as a whole, so the signed attributes are the very bytes the signature is checked
  // over (OpenSSL checks it over their re-encoding).
  std::vector<unsigned char> der(static_cast<std::size_t>(sigSize));
  if (fseeko(file.get(), static_cast<off_t>(programSize), SEEK_SET) != 0) return false;
  if (std::fread(der.data(), 1, der.size(), file.get()) != der.size()) return false;
  DerBytes messageDigest;
  if (!HasToolShape(der, trusted.get(), messageDigest)) return false;
  const unsigned char* p = der.data();
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || p != der.data() + der.size()) return false;
  {
    unsigned char* again = nullptr;
    int againSize = i2d_CMS_ContentInfo(cms.get(), &again);
    bool same = againSize > 0 && static_cast<std::size_t>(againSize) == der.size() &&
                std::memcmp(again, der.data(), der.size()) == 0;
    OPENSSL_free(again);
    if (!same) return false;
  }

  // The program part, streamed, and its digest taken on the way.
  if (fseeko(file.get(), 0, SEEK_SET) != 0) return false;
  auto meth = MakeLimitedMethod();
  if (!meth) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return false;
  LimitedFile state{file.get(), programSize, false, digest.get()};
  std::unique_ptr<BIO, BioFree> content(BIO_new(meth.get()));
  if (!content) return false;
  BIO_set_data(content.get(), &state);

  std::unique_ptr<STACK_OF(X509), X509StackShallowFree> signers(sk_X509_new_null());
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!signers || !store || !sk_X509_push(signers.get(), trusted.get())) return false;
  // Only the configured certificate is looked at to find the signer; whether it chains to any
  // authority does not matter, since it is compared for equality below (and its validity period
  // was checked above, as no chain check runs).
  const unsigned flags =
      CMS_BINARY | CMS_DETACHED | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY | CMS_NOCRL;
  std::unique_ptr<BIO, BioFree> sink(BIO_new(BIO_s_null()));
  if (!sink) return false;
  if (CMS_verify(cms.get(), signers.get(), store.get(), content.get(), sink.get(), flags) != 1)
    return false;
  if (state.failed || state.left != 0) return false;
  // CMS compared the message digest with the content it read; so does this check, with the bytes
  // it handed out.
  unsigned char programDigest[EVP_MAX_MD_SIZE];
  unsigned int programDigestSize = 0;
  if (EVP_DigestFinal_ex(digest.get(), programDigest, &programDigestSize) != 1 ||
      programDigestSize != messageDigest.size() ||
      std::memcmp(programDigest, messageDigest.data(), programDigestSize) != 0)
    return false;

  std::unique_ptr<STACK_OF(X509), X509StackShallowFree> found(CMS_get0_signers(cms.get()));
  if (!found || sk_X509_num(found.get()) < 1) return false;
  for (int i = 0; i < sk_X509_num(found.get()); ++i) {
    X509* signer = sk_X509_value(found.get(), i);
    if (!signer || X509_cmp(signer, trusted.get()) != 0) return false;
  }
  return true;
}

}  // namespace

bool VerifyFileSignature(const Text& path, const std::string& certPath) {
  bool ok = !path.empty() && !certPath.empty() &&
            VerifyImpl(FilePtr(std::fopen(ToNativePath(path).c_str(), "rb")), certPath);
  ERR_clear_error();  // leave no queued errors behind for other OpenSSL users on this thread
  return ok;
}

bool VerifyFileSignature(const OpenedFile& file, const std::string& certPath) {
  if (!file.valid() || certPath.empty()) return false;
  // A descriptor of its own for the stream, on the same open file (the reads position it).
  const int fd = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  std::FILE* stream = ::fdopen(fd, "rb");
  if (!stream) {
    ::close(fd);
    return false;
  }
  bool ok = VerifyImpl(FilePtr(stream), certPath);
  ERR_clear_error();
  return ok;
}

}  // namespace omb
