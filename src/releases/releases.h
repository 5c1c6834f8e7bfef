// The release-manifest model: a release repository is one JSON manifest
// ("zelt.json") listing the program's releases, each with its version, date
// and links (the installer, the release notes) with each linked file's size
// and digests, plus detached signature files that sign the manifest and are
// named after its digest. The model validates manifests, orders releases,
// resolves links, checks downloaded bytes against their digests, reads
// fetched manifests and signatures under their size limits, checks that a
// manifest carries a signature by a trusted key, and produces a signed
// manifest for publishing. It does no input or output of its own; the
// release client (client.h) fetches.
//
// Failures are the sentinels below (compared by identity, each text starting
// "zelt: "), or the error of the version parser, the URL parser, the JSON
// writer or a signer, passed on unchanged. No locks, no threads: ToJSON and
// ExportSignedJSON set Raw of their repository, everything else only reads,
// and whatever returns releases or links returns copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "keyutil/keyutil.h"
#include "releases/semver.h"
#include "stream/stream.h"
#include "timestamp/timestamp.h"

namespace releases {

// The model's vocabulary of failures.
const errors::Error& ErrRepoInvalidVersion();
const errors::Error& ErrRepoInvalidHashType();
const errors::Error& ErrRepoNoReleasesAvailable();
const errors::Error& ErrRepoReleaseDateNotUTC();
const errors::Error& ErrRepoReleaseDateInvalid();
const errors::Error& ErrRepoReleaseMissingLinks();
const errors::Error& ErrRepoReleaseMissingInstaller();
const errors::Error& ErrRepoReleaseInstallerZeroSize();
const errors::Error& ErrRepoReleaseLinkURLInvalid();
const errors::Error& ErrRepoReleaseNotesHTMLZeroSize();
const errors::Error& ErrRepoReleaseNotesHTMLTooBig();
const errors::Error& ErrRepoReleaseLinkInvalidHash();
const errors::Error& ErrRepoDetachedSignatureMissingSignatures();
const errors::Error& ErrRepoSignatureInvalidEncoding();
const errors::Error& ErrRepoSignatureDateNotUTC();
const errors::Error& ErrRepoSignatureDateInvalid();
// Raised by the readers below, before parsing.
const errors::Error& ErrRepoManifestTooLarge();
const errors::Error& ErrRepoDetachedSignatureTooLarge();
// Raised by CheckTrustedSignature.
const errors::Error& ErrRepoNoTrustedSignature();
// Kept for release clients; the model never returns these.
const errors::Error& ErrRepoReleaseLinkTooBig();
const errors::Error& ErrTransportUnexpeted304();
const errors::Error& ErrUnknownHash();
const errors::Error& ErrRepoReleaseVersionInvalid();

// The format version of manifests and detached signatures.
inline constexpr std::string_view kZeltVersion = "v1";
// The one signature scheme produced and checked: RSA (PKCS #1 v1.5) over
// SHA-512 of the signing message, which holds the manifest's SHA-512 digest
// and the signing date.
inline constexpr std::string_view kSignatureTypeRSASHA512Date = "rsa+sha512+date";
// Link roles that validation looks at.
inline constexpr std::string_view kRelInstaller = "installer";
inline constexpr std::string_view kRelReleaseNotesHTML = "release_notes_html";
// The manifest's file name when published.
inline constexpr std::string_view kManifestFileName = "zelt.json";
// Release notes must be shorter than this.
inline constexpr uint64_t kMaxReleaseNotesBytes = 512000;
// A fetched manifest and a fetched detached signature must each be shorter
// than this; the readers refuse longer input before parsing it.
inline constexpr size_t kMaxManifestBytes = 128000;
inline constexpr size_t kMaxDetachedSignatureBytes = 128000;

// A running digest of one algorithm. Move-only.
class Hasher {
 public:
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();
  void Write(std::string_view bytes);
  // The digest of everything written.
  std::string Sum();

 private:
  friend class HashAlgorithm;
  struct State;
  explicit Hasher(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A digest algorithm the model knows: SHA-512 ("sha512") or SHA3-512
// ("sha3_512").
class HashAlgorithm {
 public:
  static const HashAlgorithm& SHA512();
  static const HashAlgorithm& SHA3_512();
  std::string_view Name() const { return name_; }
  // A fresh digest state. Aborts only when OpenSSL lacks the algorithm or
  // memory for its state, which is no input's fault.
  Hasher New() const;
  // The digest of bytes.
  std::string Sum(std::string_view bytes) const;

 private:
  HashAlgorithm(std::string_view name, int nid) : name_(name), nid_(nid) {}
  std::string_view name_;
  int nid_;
};

// Both algorithms, SHA3-512 first.
std::span<const HashAlgorithm* const> supportedHashes();

// Digests and signatures are written in unpadded URL-safe Base64.
std::string EncodeBytes(std::string_view bytes);
// Fails on padding or any character outside that alphabet.
errors::Result<std::string> DecodeBytes(std::string_view text);

// No release or signature may be dated before 2015-12-31T00:00:00Z.
timestamp::Time startOfTime();

struct ReleaseLink {
  std::string Rel;   // "installer", "release_notes_html", or another role
  std::string Href;  // absolute, or relative to the repository's BaseURL
  uint64_t Length = 0;
  std::map<std::string, std::string> Hashes;  // algorithm name -> digest text

  // Href resolved against base_url by RFC 3986, section 5; an empty base
  // leaves the reference as it stands. Fails with the URL parser's error.
  errors::Result<std::string> ToURL(std::string_view base_url) const;
  // Reads r to its end through the digest of the first entry of Hashes (in
  // name order) whose name is "sha3_512" or "sha512" and compares in
  // constant time. ErrRepoReleaseLinkInvalidHash when it differs, when the
  // digest text does not decode, or when no entry has a known name. A read
  // failure is not reported by itself: the comparison decides.
  errors::Status Verify(stream::Reader& r) const;
  errors::Status VerifyBytes(std::string_view bytes) const;
};

struct Release {
  releases::Version Version;
  timestamp::Time Date;
  std::vector<ReleaseLink> Links;

  // Copies of the first link of that role, or none.
  std::optional<ReleaseLink> LinkInstaller() const;
  std::optional<ReleaseLink> LinkReleaseNotesHTML() const;
  // The release's checks in their order (see Repository::Validate); links
  // resolve against base_url.
  errors::Status Validate(std::string_view base_url) const;
};

struct Signature {
  std::string Type;
  timestamp::Time Date;
  std::string Signature;  // EncodeBytes form
  std::string KeyID;

  // For the "rsa+sha512+date" type: the date in UTC
  // (ErrRepoSignatureDateNotUTC), not before startOfTime
  // (ErrRepoSignatureDateInvalid), and a signature that decodes to at least
  // one byte (ErrRepoSignatureInvalidEncoding). Other types pass unchecked.
  errors::Status Validate() const;
};

struct DetachedSignature {
  std::string DetachedPath;  // its file name; not part of the JSON
  std::string ZeltVersion;
  std::vector<releases::Signature> Signatures;

  // ZeltVersion "v1" (ErrRepoInvalidVersion), at least one signature
  // (ErrRepoDetachedSignatureMissingSignatures), then each signature.
  errors::Status Validate() const;
  // The validated JSON, or the first validation or encoding error.
  errors::Result<std::string> ToJSON() const;
};

// Format version "v1", no signatures, no path.
DetachedSignature NewDetachedSignature();

// Signs the message given; publishing only (nothing here implements it).
class PrivateKeySigner {
 public:
  virtual ~PrivateKeySigner() = default;
  virtual std::string KeyID() const = 0;
  // The signature in EncodeBytes form, or the signer's error.
  virtual errors::Result<std::string> Sign(std::string_view message) = 0;
};

struct Repository {
  std::string Raw;      // the manifest's exact bytes; not part of the JSON
  std::string BaseURL;  // links resolve against it; not part of the JSON
  std::string ZeltVersion;
  std::vector<std::string> HashTypes;
  std::vector<Release> Releases;

  // In order, the first failure wins: ZeltVersion "v1"
  // (ErrRepoInvalidVersion); a supported name among HashTypes
  // (ErrRepoInvalidHashType); each release against BaseURL. No releases is
  // valid.
  errors::Status Validate() const;

  // The digest of Raw.
  std::string Hash(const HashAlgorithm& alg) const;
  // "<name>-<digest of Raw in EncodeBytes form>".
  std::string DetachedSignaturePath(const HashAlgorithm& alg) const;
  // Validates, writes the compact JSON and keeps it as Raw. Fails with the
  // first validation or encoding error (Raw unchanged then).
  errors::Result<std::string> ToJSON();
  // An "rsa+sha512+date" signature by signer over Raw at the instant `at`
  // (taken in UTC). Fails with the signer's error.
  errors::Result<releases::Signature> Sign(PrivateKeySigner& signer, timestamp::Time at) const;
  // "zelt.json" and its two detached signature files (SHA3-512 and SHA-512
  // names, the same content), signed by every signer in order at one
  // instant. Fails with ToJSON's error, the first signer's error, or
  // ErrRepoDetachedSignatureMissingSignatures when there are no signers;
  // no files then.
  errors::Result<std::map<std::string, std::string>> ExportSignedJSON(
      std::span<PrivateKeySigner* const> signers);

  // A copy of the newest release; ErrRepoNoReleasesAvailable when empty.
  errors::Result<Release> LatestRelease() const;
  // A copy of the first release (in list order) whose version equals the
  // parsed text, build identifiers ignored; none when no release has it.
  // Fails with the version parser's error.
  errors::Result<std::optional<Release>> ReleaseByVersion(std::string_view version) const;
};

// Orders releases newest first: a before b when a's version is greater.
struct ReleaseSorter {
  bool operator()(const Release& a, const Release& b) const { return a.Version > b.Version; }
};
// A sorted copy, newest first (ties in no defined order).
std::vector<Release> SortedReleases(std::span<const Release> releases);
// A copy of the newest, or none for an empty list.
std::optional<Release> LatestRelease(std::span<const Release> releases);

// The bytes an "rsa+sha512+date" signature signs: the SHA-512 digest of raw
// followed by the date's text in UTC ("2024-03-01 10:00:00.5 +0000 UTC").
std::string SigningMessage(std::string_view raw, timestamp::Time date);

// Reads a fetched manifest: refuses kMaxManifestBytes or more with
// ErrRepoManifestTooLarge before parsing, then parses (versions strictly),
// keeps raw and base_url, and validates. Fails with the size error, a JSON
// error ("invalid manifest: ..."), the version parser's error, or the first
// validation error.
errors::Result<Repository> ReadRepository(std::string_view raw, std::string base_url);
// The same for a detached signature file (ErrRepoDetachedSignatureTooLarge
// at kMaxDetachedSignatureBytes or more; "invalid detached signature: ...").
errors::Result<DetachedSignature> ReadDetachedSignature(std::string_view raw, std::string path);

// Succeeds when sig holds an "rsa+sha512+date" signature over repo.Raw
// that verifies with one of the trusted RSA public keys (other kinds of key
// are ignored), else ErrRepoNoTrustedSignature. A release client must pass
// both readers above and this check before it trusts any digest of the
// manifest.
errors::Status CheckTrustedSignature(const Repository& repo, const DetachedSignature& sig,
                                     std::span<const keyutil::Key> trusted);

}  // namespace releases
