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
// verified against that one certificate only (certificates carried inside the CMS are never used
// to verify, and no chain to an authority is needed), and the one signer found must compare equal
// to it. The parts of the CMS the signature does not cover are held to the one shape a signature
// of ours has: canonical DER, content type id-data, one signer, SHA-256, algorithm parameters
// absent or NULL, version numbers as RFC 5652 sets them, carried certificates (if any) equal to the
// configured one. So no byte of the signature block can change without the check failing.
#include "platform/system/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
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
// A CMS signature with one signer and its certificate is a few kilobytes; anything far larger is
// not one of ours and is refused before it is read.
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
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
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

// --- a read-only BIO over the first `limit` bytes from the current position of a FILE.

struct LimitedFile {
  std::FILE* file;
  std::uint64_t left;
  bool failed;
};

int LimitedRead(BIO* bio, char* out, int size) {
  auto* state = static_cast<LimitedFile*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!state || size <= 0 || state->left == 0) return 0;
  std::size_t want = static_cast<std::size_t>(size);
  if (want > state->left) want = static_cast<std::size_t>(state->left);
  std::size_t got = std::fread(out, 1, want, state->file);
  state->left -= got;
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

// An algorithm identifier whose parameters are absent or NULL, as every algorithm we accept has.
int PlainAlgorithm(const X509_ALGOR* alg) {
  if (!alg) return NID_undef;
  const ASN1_OBJECT* oid = nullptr;
  int paramType = V_ASN1_UNDEF;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &paramType, &param, alg);
  if (!oid || (paramType != V_ASN1_UNDEF && paramType != V_ASN1_NULL)) return NID_undef;
  return OBJ_obj2nid(oid);
}

// Exactly one signer, with a SHA-256 digest and a plain signature algorithm.
bool SignerInfoIsPlain(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (!infos || sk_CMS_SignerInfo_num(infos) != 1) return false;
  X509_ALGOR* digest = nullptr;
  X509_ALGOR* signature = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), nullptr, nullptr, &digest,
                           &signature);
  if (PlainAlgorithm(digest) != NID_sha256) return false;
  return PlainAlgorithm(signature) != NID_undef;
}

// --- the version numbers, which the CMS routines read but never check.

struct Der {
  const unsigned char* p;
  long left;
};

// Reads one header; on success `inner` spans the contents and `d` moves past the whole element.
bool Element(Der& d, int wantTag, int wantClass, Der& inner) {
  if (d.left <= 0) return false;
  const unsigned char* q = d.p;
  long length = 0;
  int tag = 0, cls = 0;
  int ret = ASN1_get_object(&q, &length, &tag, &cls, d.left);
  if ((ret & 0x80) || (ret & 0x01)) return false;  // error or indefinite length: not DER
  long header = static_cast<long>(q - d.p);
  if (length < 0 || length > d.left - header) return false;
  if (tag != wantTag || cls != wantClass) return false;
  inner = Der{q, length};
  d.p = q + length;
  d.left -= header + length;
  return true;
}

bool PeekTag(const Der& d, int& tag, int& cls) {
  if (d.left <= 0) return false;
  const unsigned char* q = d.p;
  long length = 0;
  int ret = ASN1_get_object(&q, &length, &tag, &cls, d.left);
  return !(ret & 0x80);
}

bool SmallInteger(Der& d, int& value) {
  Der inner{};
  if (!Element(d, V_ASN1_INTEGER, V_ASN1_UNIVERSAL, inner) || inner.left != 1) return false;
  value = inner.p[0];
  return true;
}

// SignedData and SignerInfo versions as RFC 5652 sets them: 1 with an issuer-and-serial signer
// identifier, 3 with a subject key identifier, both the same.
bool VersionsAreConsistent(const std::vector<unsigned char>& der) {
  Der all{der.data(), static_cast<long>(der.size())};
  Der contentInfo{}, explicitContent{}, signedData{}, skip{}, infos{}, info{};
  if (!Element(all, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, contentInfo)) return false;
  if (!Element(contentInfo, V_ASN1_OBJECT, V_ASN1_UNIVERSAL, skip)) return false;
  if (!Element(contentInfo, 0, V_ASN1_CONTEXT_SPECIFIC, explicitContent)) return false;
  if (!Element(explicitContent, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, signedData)) return false;
  int signedDataVersion = 0;
  if (!SmallInteger(signedData, signedDataVersion)) return false;
  if (!Element(signedData, V_ASN1_SET, V_ASN1_UNIVERSAL, skip)) return false;       // digests
  if (!Element(signedData, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, skip)) return false;  // content
  int tag = 0, cls = 0;
  while (PeekTag(signedData, tag, cls) && cls == V_ASN1_CONTEXT_SPECIFIC) {  // certs, crls
    if (!Element(signedData, tag, cls, skip)) return false;
  }
  if (!Element(signedData, V_ASN1_SET, V_ASN1_UNIVERSAL, infos)) return false;
  if (!Element(infos, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, info)) return false;
  int signerVersion = 0;
  if (!SmallInteger(info, signerVersion)) return false;
  if (!PeekTag(info, tag, cls)) return false;
  const bool issuerAndSerial = tag == V_ASN1_SEQUENCE && cls == V_ASN1_UNIVERSAL;
  const bool keyIdentifier = tag == 0 && cls == V_ASN1_CONTEXT_SPECIFIC;
  if (!((signerVersion == 1 && issuerAndSerial) || (signerVersion == 3 && keyIdentifier)))
    return false;
  return signedDataVersion == signerVersion;
}

// Every certificate the CMS carries is the configured one (none at all is fine too).
bool CarriedCertificatesMatch(CMS_ContentInfo* cms, X509* trusted) {
  std::unique_ptr<STACK_OF(X509), X509StackFree> carried(CMS_get1_certs(cms));
  if (!carried) return true;
  for (int i = 0; i < sk_X509_num(carried.get()); ++i)
    if (X509_cmp(sk_X509_value(carried.get(), i), trusted) != 0) return false;
  return true;
}

bool VerifyImpl(FilePtr file, const std::string& certPath) {
  if (certPath.empty() || !file) return false;
  std::unique_ptr<X509, X509Free> trusted = LoadCertificate(certPath);
  if (!trusted) return false;

  struct stat st {};
  if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  if (fileSize <= kTrailerSize) return false;

  // Trailer.
  unsigned char trailer[kTrailerSize];
  if (fseeko(file.get(), static_cast<off_t>(fileSize - kTrailerSize), SEEK_SET) != 0) return false;
  if (std::fread(trailer, 1, kTrailerSize, file.get()) != kTrailerSize) return false;
  if (std::memcmp(trailer + 8, kMarker, kMarkerSize) != 0) return false;
  std::uint64_t sigSize = 0;
  for (int i = 7; i >= 0; --i) sigSize = (sigSize << 8) | trailer[i];
  if (sigSize == 0 || sigSize > kMaxSignatureSize || sigSize > fileSize - kTrailerSize) return false;
  const std::uint64_t programSize = fileSize - kTrailerSize - sigSize;
  if (programSize == 0) return false;  // nothing was signed

  // Signature block: canonical DER of one CMS, exactly sigSize bytes.
  std::vector<unsigned char> der(static_cast<std::size_t>(sigSize));
  if (fseeko(file.get(), static_cast<off_t>(programSize), SEEK_SET) != 0) return false;
  if (std::fread(der.data(), 1, der.size(), file.get()) != der.size()) return false;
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
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return false;
  if (!CMS_is_detached(cms.get())) return false;
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) return false;
  if (!SignerInfoIsPlain(cms.get())) return false;
  if (!VersionsAreConsistent(der)) return false;
  if (!CarriedCertificatesMatch(cms.get(), trusted.get())) return false;

  // The program part, streamed.
  if (fseeko(file.get(), 0, SEEK_SET) != 0) return false;
  auto meth = MakeLimitedMethod();
  if (!meth) return false;
  LimitedFile state{file.get(), programSize, false};
  std::unique_ptr<BIO, BioFree> content(BIO_new(meth.get()));
  if (!content) return false;
  BIO_set_data(content.get(), &state);

  std::unique_ptr<STACK_OF(X509), X509StackShallowFree> signers(sk_X509_new_null());
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!signers || !store || !sk_X509_push(signers.get(), trusted.get())) return false;
  // Only the configured certificate is looked at to find the signer; whether it chains to any
  // authority does not matter, since it is compared for equality below.
  const unsigned flags =
      CMS_BINARY | CMS_DETACHED | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY | CMS_NOCRL;
  std::unique_ptr<BIO, BioFree> sink(BIO_new(BIO_s_null()));
  if (!sink) return false;
  if (CMS_verify(cms.get(), signers.get(), store.get(), content.get(), sink.get(), flags) != 1)
    return false;
  if (state.failed || state.left != 0) return false;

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
