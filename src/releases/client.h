// The release client's interface: what fetches and watches a release
// repository, downloads its files and checks them. This build has no
// implementation (the helper is made without one); the update service of
// the helper states what it needs of one, and these comments say what any
// implementation must do.
//
// Contract for an implementation:
// - Read the manifest with ReadRepository (size limit, strict versions,
//   validation, Raw and BaseURL kept), find its detached signature by the
//   manifest's digest (DetachedSignaturePath), read it with
//   ReadDetachedSignature, and pass CheckTrustedSignature against the keys it
//   pins before it trusts any digest in the manifest.
// - Check every download with ReleaseLink::Verify and stop one that grows
//   past its link's length (ErrRepoReleaseLinkTooBig).
// - Calls may come from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "releases/releases.h"

namespace releases {

// The phases that GetInstaller reports.
inline constexpr std::string_view kPhaseDownload = "download";
inline constexpr std::string_view kPhaseVerify = "verify";

// Told of each change of the watched repository, on a thread of the client.
// Must return promptly; the client tells one delegate of one change at a
// time, so the order of its calls is the order of the changes.
class UpdatedRepositoryDelegate {
 public:
  virtual ~UpdatedRepositoryDelegate() = default;
  virtual void UpdatedRepository(const Repository& repo) = 0;
};

// Told of the progress of one GetInstaller call, on a thread of the client,
// before that call returns. An error means the report could not be passed
// on; what the client then does is its own choice.
class GetInstallerDelegate {
 public:
  virtual ~GetInstallerDelegate() = default;
  virtual errors::Status GetInstallerUpdate(std::string_view phase, uint64_t completed,
                                            uint64_t total) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // From now on each change of the watched repository is told to d.
  virtual void AddUpdatedDelegate(std::shared_ptr<UpdatedRepositoryDelegate> d) = 0;
  // After this returns, d is told nothing more.
  virtual void RemoveUpdatedDelegate(const std::shared_ptr<UpdatedRepositoryDelegate>& d) = 0;
  // Starts watching the repository and returns without waiting for a
  // change; a second call while watching does no harm.
  virtual void WatchForUpdates() = 0;
  // The current repository, read and checked as the contract above says.
  virtual errors::Result<Repository> GetRepository(const ctx::Context& c) = 0;
  // The bytes of the release's release-notes HTML document.
  virtual errors::Result<std::string> GetReleaseNotes(const ctx::Context& c, const Repository& repo,
                                                      const Release& release) = 0;
  // Downloads and verifies release's installer, reporting progress to d,
  // and gives the local path of the verified file. With no release (the
  // asked version matched none) it fails with an error of its own.
  virtual errors::Result<std::string> GetInstaller(const ctx::Context& c, const Repository& repo,
                                                   const std::optional<Release>& release,
                                                   GetInstallerDelegate& d) = 0;
  virtual void Close() = 0;
};

}  // namespace releases
