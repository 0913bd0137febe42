// Editing the signature block of a signed update the way an attacker on the network path could:
// the block is read into a tree of DER elements, a field is added or changed, and the tree is
// written back as DER with its lengths made right again. Knows the few tags of a CMS SignedData
// that the tests touch; every tag here is a single byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace omb::test {

struct DerNode {
  unsigned char tag = 0;
  std::string contents;          // a primitive element's contents
  std::vector<DerNode> children;  // a constructed element's elements

  bool constructed() const { return (tag & 0x20) != 0; }

  static DerNode Primitive(unsigned char tag, std::string contents) {
    DerNode n;
    n.tag = tag;
    n.contents = std::move(contents);
    return n;
  }
  static DerNode Constructed(unsigned char tag, std::vector<DerNode> children) {
    DerNode n;
    n.tag = tag;
    n.children = std::move(children);
    return n;
  }
  // An element given whole in DER (a certificate), parsed.
  static std::optional<DerNode> Parse(const std::string& der) {
    std::size_t at = 0;
    DerNode n;
    if (!ParseOne(der, at, n) || at != der.size()) return std::nullopt;
    return n;
  }

  std::string Encode() const {
    std::string body;
    if (constructed()) {
      for (const DerNode& c : children) body += c.Encode();
    } else {
      body = contents;
    }
    std::string out(1, static_cast<char>(tag));
    if (body.size() < 0x80) {
      out += static_cast<char>(body.size());
    } else {
      std::string length;
      for (std::size_t v = body.size(); v != 0; v >>= 8) length.insert(length.begin(), static_cast<char>(v & 0xFF));
      out += static_cast<char>(0x80 | length.size());
      out += length;
    }
    return out + body;
  }

 private:
  static bool ParseOne(const std::string& der, std::size_t& at, DerNode& out) {
    if (at + 2 > der.size()) return false;
    out = DerNode();
    out.tag = static_cast<unsigned char>(der[at++]);
    std::size_t length = static_cast<unsigned char>(der[at++]);
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      if (count == 0 || count > 4 || at + count > der.size()) return false;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[at++]);
    }
    if (length > der.size() - at) return false;
    const std::size_t end = at + length;
    if (out.constructed()) {
      while (at < end) {
        DerNode child;
        if (!ParseOne(der, at, child) || at > end) return false;
        out.children.push_back(std::move(child));
      }
    } else {
      out.contents = der.substr(at, length);
      at = end;
    }
    return true;
  }
};

// Tags and object identifiers used in the edits.
inline constexpr unsigned char kDerInteger = 0x02, kDerBitString = 0x03, kDerOctetString = 0x04,
                               kDerNull = 0x05, kDerOid = 0x06, kDerUtcTime = 0x17,
                               kDerGeneralizedTime = 0x18, kDerSequence = 0x30, kDerSet = 0x31,
                               kDerContext0 = 0xA0, kDerContext1 = 0xA1;
inline const std::string kOidSha512("\x60\x86\x48\x01\x65\x03\x04\x02\x03", 9);
inline const std::string kOidSha256WithRsa("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B", 9);
inline const std::string kOidData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 9);
inline const std::string kOidSignedData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
// The signed attributes that `openssl cms -sign` writes.
inline const std::string kOidContentType("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03", 9);
inline const std::string kOidMessageDigest("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04", 9);
inline const std::string kOidSigningTime("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x05", 9);
inline const std::string kOidPrivateAttribute("\x2B\x06\x01\x04\x01\x82\x37\x7F\x01", 9);  // 1.3.6.1.4.1.311.127.1

// A signed update's block, as a tree, with its parts by name (ContentInfo → [0] → SignedData).
class SignedBlock {
 public:
  static std::optional<SignedBlock> Parse(const std::string& der) {
    auto root = DerNode::Parse(der);
    if (!root || root->children.size() != 2 || root->children[1].children.size() != 1) return std::nullopt;
    const DerNode& sd = root->children[1].children[0];
    if (sd.children.size() < 4 || sd.children.back().children.size() != 1) return std::nullopt;
    return SignedBlock(std::move(*root));
  }

  std::string Encode() const { return root_.Encode(); }

  DerNode& signedData() { return root_.children[1].children[0]; }
  std::vector<DerNode>& signedDataFields() { return signedData().children; }
  DerNode& digestAlgorithms() { return signedDataFields()[1]; }
  // SignerInfo: version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm, signature.
  DerNode& signerInfo() { return signedDataFields().back().children[0]; }
  std::vector<DerNode>& signerFields() { return signerInfo().children; }
  DerNode& signerField(unsigned char tag, int nth = 0) {
    for (DerNode& f : signerFields())
      if (f.tag == tag && nth-- == 0) return f;
    static DerNode none;
    return none;
  }
  // The signed attributes ([0] of the SignerInfo); a node with tag 0 when there are none.
  DerNode& signedAttributes() { return signerField(kDerContext0); }
  // The attribute of that type among the signed attributes; a node with tag 0 when there is none.
  DerNode& signedAttribute(const std::string& oid) {
    for (DerNode& a : signedAttributes().children)
      if (!a.children.empty() && a.children[0].contents == oid) return a;
    static DerNode none;
    return none;
  }
  void RemoveSignedAttributes() {
    auto& f = signerFields();
    f.erase(std::remove_if(f.begin(), f.end(), [](const DerNode& n) { return n.tag == kDerContext0; }), f.end());
  }
  // The signed attributes in DER order (a SET OF is sorted by the elements' encodings), and as the
  // signature covers them: their DER with the SET tag in place of [0].
  void SortSignedAttributes() {
    auto& a = signedAttributes().children;
    std::stable_sort(a.begin(), a.end(), [](const DerNode& x, const DerNode& y) {
      const std::string ex = x.Encode(), ey = y.Encode();
      return std::lexicographical_compare(ex.begin(), ex.end(), ey.begin(), ey.end(), [](char l, char r) {
        return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
      });
    });
  }
  std::string SignedAttributesAsSigned() {
    DerNode set = signedAttributes();
    set.tag = kDerSet;
    return set.Encode();
  }
  // Inserts an optional field of the SignedData just before the signer infos (certificates [0],
  // crls [1], in this order).
  void InsertBeforeSignerInfos(DerNode field) {
    auto& f = signedDataFields();
    f.insert(f.end() - 1, std::move(field));
  }

 private:
  explicit SignedBlock(DerNode root) : root_(std::move(root)) {}
  DerNode root_;
};

// An attribute { type, SET { OCTET STRING value } } of a private type.
inline DerNode PrivateAttribute(const std::string& value) {
  return DerNode::Constructed(
      kDerSequence, {DerNode::Primitive(kDerOid, kOidPrivateAttribute),
                     DerNode::Constructed(kDerSet, {DerNode::Primitive(kDerOctetString, value)})});
}

// An attribute { type, SET { value } }.
inline DerNode Attribute(const std::string& oid, DerNode value) {
  return DerNode::Constructed(kDerSequence, {DerNode::Primitive(kDerOid, oid), DerNode::Constructed(kDerSet, {std::move(value)})});
}

// A CertificateList that parses (issuer and dates filled in, the signature bits arbitrary).
inline DerNode SomeCrl(const DerNode& issuerName) {
  const DerNode algorithm = DerNode::Constructed(
      kDerSequence, {DerNode::Primitive(kDerOid, kOidSha256WithRsa), DerNode::Primitive(kDerNull, "")});
  const DerNode tbs = DerNode::Constructed(
      kDerSequence, {algorithm, issuerName, DerNode::Primitive(kDerUtcTime, "260101000000Z")});
  return DerNode::Constructed(
      kDerSequence, {tbs, algorithm, DerNode::Primitive(kDerBitString, std::string("\0", 1) + std::string(256, 'C'))});
}

// The block of a signed update file (program, block, 8-byte length, 16-byte marker), a file made of
// a program and a block, and the file made again around another block.
inline std::string BlockOf(const std::string& signedFile) {
  if (signedFile.size() < 24) return {};
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(signedFile[signedFile.size() - 24 + i]);
  if (n > signedFile.size() - 24) return {};
  return signedFile.substr(signedFile.size() - 24 - n, n);
}
inline std::string SignedFile(const std::string& program, const std::string& block) {
  std::string out = program + block;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((std::uint64_t(block.size()) >> (8 * i)) & 0xFF);
  return out + "OMBRISK-SIGNED-1";
}
inline std::string WithBlock(const std::string& signedFile, const std::string& block) {
  const std::size_t programSize = signedFile.size() - 24 - BlockOf(signedFile).size();
  return SignedFile(signedFile.substr(0, programSize), block);
}

}  // namespace omb::test
