#include "releases/releases.h"

namespace releases {

const errors::Error& ErrRepoInvalidVersion() {
  static const errors::Error e = errors::New("zelt: Expected Repository version to be 'v1'");
  return e;
}

const errors::Error& ErrRepoInvalidHashType() {
  static const errors::Error e =
      errors::New("zelt: Expected Repository to support sha512 hash type");
  return e;
}

const errors::Error& ErrRepoNoReleasesAvailable() {
  static const errors::Error e = errors::New("zelt: Repository contains no releases");
  return e;
}

const errors::Error& ErrRepoReleaseDateNotUTC() {
  static const errors::Error e = errors::New("zelt: date on release entry must be UTC");
  return e;
}

const errors::Error& ErrRepoReleaseDateInvalid() {
  static const errors::Error e = errors::New("zelt: date on release entry is not after epoch");
  return e;
}

const errors::Error& ErrRepoReleaseMissingLinks() {
  static const errors::Error e =
      errors::New("zelt: links entry on release must contain at least 1 entry");
  return e;
}

const errors::Error& ErrRepoReleaseMissingInstaller() {
  static const errors::Error e = errors::New("zelt: link to installer missing on release");
  return e;
}

const errors::Error& ErrRepoReleaseInstallerZeroSize() {
  static const errors::Error e = errors::New("zelt: link to installer must have >0 length");
  return e;
}

const errors::Error& ErrRepoReleaseLinkURLInvalid() {
  static const errors::Error e = errors::New("zelt: link href is invalid url");
  return e;
}

const errors::Error& ErrRepoReleaseNotesHTMLZeroSize() {
  static const errors::Error e = errors::New("zelt: link to release notes must have >0 length");
  return e;
}

const errors::Error& ErrRepoReleaseNotesHTMLTooBig() {
  static const errors::Error e =
      errors::New("zelt: link to release notes must be less than 512000 bytes");
  return e;
}

const errors::Error& ErrRepoReleaseLinkInvalidHash() {
  static const errors::Error e = errors::New("zelt: unable to validate hash for link");
  return e;
}

const errors::Error& ErrRepoDetachedSignatureMissingSignatures() {
  static const errors::Error e =
      errors::New("zelt: detached signature must contain at least 1 signature");
  return e;
}

const errors::Error& ErrRepoSignatureInvalidEncoding() {
  static const errors::Error e = errors::New("zelt: signature had invalid encoding");
  return e;
}

const errors::Error& ErrRepoSignatureDateNotUTC() {
  static const errors::Error e = errors::New("zelt: date on signature entry must be UTC");
  return e;
}

const errors::Error& ErrRepoSignatureDateInvalid() {
  static const errors::Error e = errors::New("zelt: date on signature entry is not after epoch");
  return e;
}

const errors::Error& ErrRepoManifestTooLarge() {
  static const errors::Error e =
      errors::New("zelt: Repository manifest must be less than 128000 bytes");
  return e;
}

const errors::Error& ErrRepoDetachedSignatureTooLarge() {
  static const errors::Error e =
      errors::New("zelt: Repository detached signature must be less than 128000 bytes");
  return e;
}

const errors::Error& ErrRepoReleaseLinkTooBig() {
  static const errors::Error e = errors::New("zelt: release link is over maximum size");
  return e;
}

const errors::Error& ErrRepoNoTrustedSignature() {
  static const errors::Error e = errors::New("zelt: no trusted signature for repository was found");
  return e;
}

const errors::Error& ErrTransportUnexpeted304() {
  static const errors::Error e =
      errors::New("zelt-https: Remote server returned unexpected HTTP 304 status code");
  return e;
}

const errors::Error& ErrUnknownHash() {
  static const errors::Error e = errors::New("zelt: unsupported hash");
  return e;
}

const errors::Error& ErrRepoReleaseVersionInvalid() {
  static const errors::Error e = errors::New("zelt: version entry on release is invalid");
  return e;
}

}  // namespace releases
