// Signatures of the manifest: producing them for publishing, validating
// detached signature files, and checking that a manifest is signed by a
// trusted key.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ossl/ossl.h"
#include "releases/releases.h"

namespace releases {

// Checks the form only, not whether some key made the signature. A type other than the one known
// here passes unchecked, so code that relies on a signature must test Type itself, as
// CheckTrustedSignature does.
errors::Status Signature::Validate() const {
  if (Type != kSignatureTypeRSASHA512Date) return {};
  if (Date.Offset() != 0) return errors::Fail(ErrRepoSignatureDateNotUTC());
  if (Date < startOfTime()) return errors::Fail(ErrRepoSignatureDateInvalid());
  auto sig = DecodeBytes(Signature);
  if (!sig || sig->empty()) return errors::Fail(ErrRepoSignatureInvalidEncoding());
  return {};
}

errors::Status DetachedSignature::Validate() const {
  if (ZeltVersion != kZeltVersion) return errors::Fail(ErrRepoInvalidVersion());
  if (Signatures.empty()) return errors::Fail(ErrRepoDetachedSignatureMissingSignatures());
  // One bad signature of the known type refuses the whole file, however good the others are.
  for (const releases::Signature& s : Signatures) {
    if (auto st = s.Validate(); !st) return st;
  }
  return {};
}

DetachedSignature NewDetachedSignature() {
  DetachedSignature d;
  d.ZeltVersion = std::string(kZeltVersion);
  return d;
}

// The raw digest bytes come first, then the date's text, which binds the date to the signature.
// Signing and checking both build the message here, so changing its form makes earlier signatures
// fail.
std::string SigningMessage(std::string_view raw, timestamp::Time date) {
  return HashAlgorithm::SHA512().Sum(raw) + date.UTC().String();
}

errors::Result<Signature> Repository::Sign(PrivateKeySigner& signer, timestamp::Time at) const {
  // The date stored must be the one signed, and Validate refuses an offset other than zero.
  at = at.UTC();
  auto sig = signer.Sign(SigningMessage(Raw, at));
  if (!sig) return errors::Fail(sig.error());
  releases::Signature s;
  s.Type = std::string(kSignatureTypeRSASHA512Date);
  s.Date = at;
  s.Signature = std::move(*sig);
  s.KeyID = signer.KeyID();
  return s;
}

errors::Result<std::map<std::string, std::string>> Repository::ExportSignedJSON(
    std::span<PrivateKeySigner* const> signers) {
  // This comes before signing because Sign works on Raw, which must match the manifest text stored
  // here for the signatures to verify.
  auto manifest = ToJSON();
  if (!manifest) return errors::Fail(manifest.error());
  std::map<std::string, std::string> files;
  files.emplace(kManifestFileName, *manifest);
  const timestamp::Time now = timestamp::Now().UTC();
  std::vector<releases::Signature> sigs;
  for (PrivateKeySigner* signer : signers) {
    auto s = Sign(*signer, now);
    if (!s) return errors::Fail(s.error());
    sigs.push_back(std::move(*s));
  }
  // The same signatures go into one file per supported hash, so a reader can find them by either
  // digest. An empty signer list fails here, in ToJSON.
  for (const HashAlgorithm* alg : supportedHashes()) {
    DetachedSignature d = NewDetachedSignature();
    d.Signatures = sigs;
    d.DetachedPath = std::string(kManifestFileName) + "." + DetachedSignaturePath(*alg) + ".dsig";
    auto json = d.ToJSON();
    if (!json) return errors::Fail(json.error());
    files.emplace(d.DetachedPath, std::move(*json));
  }
  return files;
}

namespace {

bool VerifiesWith(EVP_PKEY* key, std::string_view message, std::string_view sig) {
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  // Owned by md once the init call sets it, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok =
      md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha512(), nullptr, key) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A refused signature leaves entries on this thread's queue that must not
  // surface in a later, unrelated OpenSSL error text.
  if (!ok) ossl::ClearErrors();
  return ok;
}

}  // namespace

errors::Status CheckTrustedSignature(const Repository& repo, const DetachedSignature& sig,
                                     std::span<const keyutil::Key> trusted) {
  for (const releases::Signature& s : sig.Signatures) {
    // The type test is needed because Validate accepts unknown types. An unusable signature is
    // skipped, not fatal: one good signature by one trusted key is enough.
    if (s.Type != kSignatureTypeRSASHA512Date || !s.Validate()) continue;
    auto bytes = DecodeBytes(s.Signature);
    if (!bytes) continue;
    // Rebuilt from the manifest's own text and the signature's date, so a change to either makes
    // verification fail.
    const std::string message = SigningMessage(repo.Raw, s.Date);
    for (const keyutil::Key& key : trusted) {
      if (key.Type() != keyutil::KeyType::kRSA) continue;
      if (VerifiesWith(key.get(), message, *bytes)) return {};
    }
  }
  return errors::Fail(ErrRepoNoTrustedSignature());
}

}  // namespace releases
