// Validation, ordering, lookups, links and digests of the release model.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base64/base64.h"
#include "ossl/ossl.h"
#include "releases/releases.h"
#include "urlparse/urlparse.h"

namespace releases {

// OpenSSL's context stays behind this pointer, so the declaration of Hasher needs no OpenSSL type.
struct Hasher::State {
  ossl::MdCtxPtr ctx;
};

Hasher::Hasher(std::unique_ptr<State> s) : s_(std::move(s)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
// The destructor and the moves are defined here, where State is complete, because unique_ptr needs
// the full type to delete it. A moved-from Hasher holds a null s_, so Write and Sum must not be
// called on it.
Hasher::~Hasher() = default;

void Hasher::Write(std::string_view bytes) {
  // An empty view may carry a null data pointer, and adding no bytes leaves the digest as it is,
  // so the call is skipped.
  if (!bytes.empty()) EVP_DigestUpdate(s_->ctx.get(), bytes.data(), bytes.size());
}

std::string Hasher::Sum() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  // Finalising ends the context: call Sum once, with no Write after it. The buffer has room for
  // OpenSSL's largest digest, and n cuts it to the real size, 64 bytes for both algorithms here.
  EVP_DigestFinal_ex(s_->ctx.get(), out.data(), &n);
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

const HashAlgorithm& HashAlgorithm::SHA512() {
  // A function-local static is built once and keeps its address, so the pointers listed by
  // supportedHashes stay valid.
  static const HashAlgorithm a("sha512", NID_sha512);
  return a;
}

const HashAlgorithm& HashAlgorithm::SHA3_512() {
  static const HashAlgorithm a("sha3_512", NID_sha3_512);
  return a;
}

Hasher HashAlgorithm::New() const {
  auto s = std::make_unique<Hasher::State>();
  s->ctx.reset(EVP_MD_CTX_new());
  const EVP_MD* md = EVP_get_digestbynid(nid_);
  // Both digests are built into every OpenSSL 3; a failure here is no
  // input's fault and leaves nothing sensible to compute.
  if (!s->ctx || md == nullptr || EVP_DigestInit_ex(s->ctx.get(), md, nullptr) != 1) std::abort();
  return Hasher(std::move(s));
}

std::string HashAlgorithm::Sum(std::string_view bytes) const {
  Hasher h = New();
  h.Write(bytes);
  return h.Sum();
}

std::span<const HashAlgorithm* const> supportedHashes() {
  static const std::array<const HashAlgorithm*, 2> list = {&HashAlgorithm::SHA3_512(),
                                                           &HashAlgorithm::SHA512()};
  return list;
}

std::string EncodeBytes(std::string_view bytes) { return base64::EncodeURL(bytes); }
errors::Result<std::string> DecodeBytes(std::string_view text) { return base64::DecodeURL(text); }

timestamp::Time startOfTime() {
  // 2015-12-31T00:00:00Z
  return timestamp::Unix(1451520000, 0);
}

namespace {

const HashAlgorithm* AlgorithmNamed(std::string_view name) {
  for (const HashAlgorithm* a : supportedHashes()) {
    if (a->Name() == name) return a;
  }
  return nullptr;
}

std::optional<ReleaseLink> FirstLink(const Release& r, std::string_view rel) {
  for (const ReleaseLink& l : r.Links) {
    if (l.Rel == rel) return l;
  }
  return std::nullopt;
}

}  // namespace

errors::Result<std::string> ReleaseLink::ToURL(std::string_view base_url) const {
  // Href is parsed before the base is looked at, so a malformed Href fails even when base_url is
  // empty.
  auto ref = urlparse::Parse(Href);
  if (!ref) return errors::Fail(ref.error());
  if (base_url.empty()) return ref->String();
  auto base = urlparse::Parse(base_url);
  if (!base) return errors::Fail(base.error());
  return urlparse::ResolveReference(*base, *ref).String();
}

errors::Status ReleaseLink::Verify(stream::Reader& r) const {
  // std::map walks names in byte order, so when both digests are listed the
  // same one ("sha3_512") decides every time.
  for (const auto& [name, digest] : Hashes) {
    const HashAlgorithm* alg = AlgorithmNamed(name);
    if (alg == nullptr) continue;
    // A digest that does not decode is not reported at once: the reader is still drained, and the
    // comparison below then fails on the empty want.
    auto want = DecodeBytes(digest);
    Hasher h = alg->New();
    std::array<char, 32 * 1024> buf{};
    for (;;) {
      auto res = r.Read(buf);
      // Bytes that arrive together with an error or end of input still count, so they are hashed
      // before the error is looked at. A read of 0 bytes without an error also ends the loop,
      // which could otherwise spin.
      h.Write(std::string_view(buf.data(), res.n));
      if (!res.err.IsNil() || res.n == 0) break;
    }
    const std::string got = h.Sum();
    // The sizes must match first, because CRYPTO_memcmp reads got.size() bytes from both sides; a
    // decoded digest of 32 bytes stops here against 64.
    if (want && want->size() == got.size() &&
        CRYPTO_memcmp(want->data(), got.data(), got.size()) == 0) {
      return {};
    }
    // The reader is used up by now, so a later entry of Hashes could not be tried on the same
    // bytes.
    return errors::Fail(ErrRepoReleaseLinkInvalidHash());
  }
  return errors::Fail(ErrRepoReleaseLinkInvalidHash());
}

namespace {
// Serves a view as a stream and copies nothing up front, so the viewed bytes must outlive it. With
// Verify's 32768-byte buffer, 40000 bytes come as 32768, then 7232, then end of input.
class BytesReader final : public stream::Reader {
 public:
  explicit BytesReader(std::string_view b) : b_(b) {}
  stream::IOResult Read(std::span<char> buf) override {
    if (b_.empty()) return {0, buf.empty() ? errors::Error() : stream::ErrEOF()};
    size_t n = std::min(buf.size(), b_.size());
    std::copy_n(b_.data(), n, buf.data());
    b_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view b_;
};
}  // namespace

errors::Status ReleaseLink::VerifyBytes(std::string_view bytes) const {
  BytesReader r(bytes);
  return Verify(r);
}

std::optional<ReleaseLink> Release::LinkInstaller() const {
  return FirstLink(*this, kRelInstaller);
}

std::optional<ReleaseLink> Release::LinkReleaseNotesHTML() const {
  return FirstLink(*this, kRelReleaseNotesHTML);
}

errors::Status Release::Validate(std::string_view base_url) const {
  if (Date.Offset() != 0) return errors::Fail(ErrRepoReleaseDateNotUTC());
  if (Date < startOfTime()) return errors::Fail(ErrRepoReleaseDateInvalid());
  if (Links.empty()) return errors::Fail(ErrRepoReleaseMissingLinks());
  bool installer = false;
  // Links are checked in list order and the first bad one decides. Each installer link is checked,
  // not just the one LinkInstaller returns, and a bad notes link is reported before a missing
  // installer.
  for (const ReleaseLink& l : Links) {
    if (l.Rel == kRelInstaller) {
      if (!l.ToURL(base_url)) return errors::Fail(ErrRepoReleaseLinkURLInvalid());
      if (l.Length == 0) return errors::Fail(ErrRepoReleaseInstallerZeroSize());
      installer = true;
    } else if (l.Rel == kRelReleaseNotesHTML) {
      if (!l.ToURL(base_url)) return errors::Fail(ErrRepoReleaseLinkURLInvalid());
      if (l.Length == 0) return errors::Fail(ErrRepoReleaseNotesHTMLZeroSize());
      if (l.Length >= kMaxReleaseNotesBytes) return errors::Fail(ErrRepoReleaseNotesHTMLTooBig());
    }
  }
  if (!installer) return errors::Fail(ErrRepoReleaseMissingInstaller());
  return {};
}

errors::Status Repository::Validate() const {
  if (ZeltVersion != kZeltVersion) return errors::Fail(ErrRepoInvalidVersion());
  // One supported name is enough and unknown ones are tolerated; an empty list makes none_of true
  // and so fails.
  if (std::none_of(HashTypes.begin(), HashTypes.end(),
                   [](const std::string& n) { return AlgorithmNamed(n) != nullptr; })) {
    return errors::Fail(ErrRepoInvalidHashType());
  }
  for (const Release& r : Releases) {
    if (auto st = r.Validate(BaseURL); !st) return st;
  }
  return {};
}

// The digest covers Raw, not the fields: after a change to Releases it stays that of the old bytes
// until ToJSON succeeds.
std::string Repository::Hash(const HashAlgorithm& alg) const { return alg.Sum(Raw); }

std::string Repository::DetachedSignaturePath(const HashAlgorithm& alg) const {
  return std::string(alg.Name()) + "-" + EncodeBytes(Hash(alg));
}

errors::Result<Release> Repository::LatestRelease() const {
  // The qualified name is needed, since the member of the same name hides the free function.
  auto r = releases::LatestRelease(Releases);
  if (!r) return errors::Fail(ErrRepoNoReleasesAvailable());
  return *std::move(r);
}

errors::Result<std::optional<Release>> Repository::ReleaseByVersion(
    std::string_view version) const {
  auto v = ParseVersion(version);
  if (!v) return errors::Fail(v.error());
  for (const Release& r : Releases) {
    if (r.Version == *v) return std::optional<Release>(r);
  }
  return std::optional<Release>();
}

std::vector<Release> SortedReleases(std::span<const Release> releases) {
  std::vector<Release> out(releases.begin(), releases.end());
  std::sort(out.begin(), out.end(), ReleaseSorter());
  return out;
}

std::optional<Release> LatestRelease(std::span<const Release> releases) {
  if (releases.empty()) return std::nullopt;
  // The first of the sorted copy, found without copying every release.
  return *std::min_element(releases.begin(), releases.end(), ReleaseSorter());
}

}  // namespace releases
