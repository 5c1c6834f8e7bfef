#include "signedblock/signedblock.h"

#include <openssl/evp.h>

#include "ossl/ossl.h"

namespace signedblock {
namespace {

// A block shorter than this cannot even hold a signature; the later checks
// in Parse name the field that ran out.
constexpr size_t kMinParseLength = 66;

uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t U32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

errors::Error ParseError(std::string_view what) {
  return errors::New("tarnwick.Parse: " + std::string(what));
}

}  // namespace

VDK_DEFINE_SENTINEL(ErrInvalidSignature, "tarnwick: invalid signature")

const std::set<int>& ValidFileFormatVersions() {
  static const std::set<int> versions{1, 2};
  return versions;
}

errors::Result<int> HeaderValid(std::string_view header) {
  if (header.size() != kHeaderLength) {
    return errors::Fail(errors::New("invalid file header length"));
  }
  if (header.substr(0, 3) != kHeaderStart) {
    return errors::Fail(errors::New("invalid header: invalid start of header"));
  }
  int version = static_cast<unsigned char>(header[3]);
  if (!ValidFileFormatVersions().contains(version)) {
    return errors::Fail(errors::Errorf("invalid header: unsupported file version %d", version));
  }
  if (header[4] != 0) return errors::Fail(errors::New("invalid end of header"));
  return version;
}

errors::Result<Parsed> Parse(std::string_view block) {
  const size_t n = block.size();
  if (n < kMinParseLength) return errors::Fail(ParseError("short data"));
  if (block.substr(0, 2) != blockPrefix) return errors::Fail(ParseError("invalid block header"));
  const size_t k = U16(block, 2);
  if (n < k + 4) return errors::Fail(ParseError("short read on KeyID data"));
  if (n < k + 6) return errors::Fail(ParseError("short read on PeriodIncrement"));
  Parsed p;
  p.PeriodIncrement = U16(block, 4 + k);
  if (n < k + 10) return errors::Fail(ParseError("short read on Block Counter"));
  p.Counter = U32(block, 6 + k);
  if (n < k + kMinBlockLength) return errors::Fail(ParseError("short read on Signature"));
  p.raw = block;
  p.KeyID = block.substr(4, k);
  p.Data = block.substr(10 + k, n - kSignatureLength - (10 + k));
  p.Signature = block.substr(n - kSignatureLength);
  return p;
}

errors::Status Parsed::Verify(std::string_view public_key) const {
  if (public_key.size() != kPublicKeyLength || Signature.size() != kSignatureLength) {
    return errors::Fail(ErrInvalidSignature());
  }
  ossl::PkeyPtr key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size()));
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  const std::string_view signed_part = raw.substr(0, raw.size() - kSignatureLength);
  bool ok =
      key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(Signature.data()),
                       Signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) == 1;
  // A refused signature leaves entries on this thread's queue; they must not
  // surface in a later, unrelated OpenSSL error text.
  if (!ok) ossl::ClearErrors();
  if (!ok) return errors::Fail(ErrInvalidSignature());
  return {};
}

}  // namespace signedblock
