// The support bundle: one zip archive, gathered from an ordered list of
// providers, for support staff. Each provider does its work once (Open) and
// then contributes entries (Data); gathering records every failure instead
// of stopping and always finishes the archive, ending it with the failure
// list (when there is one) and a metadata entry. The diagnostics sets
// (sets.h) decide what goes in; Run (run.h) gathers and uploads or copies.
//
// A bundle is gathered on one thread; Close may be called from any other
// thread to cancel a gathering in progress.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "jsonw/jsonw.h"
#include "local/device/device.h"
#include "safefile/createtemp.h"
#include "stream/stream.h"

namespace local::diag {

// The archive's name in the temporary directory; "*" becomes a random text.
inline constexpr std::string_view kZipPattern = "vemo-ybx-diagnostics-*.zip";
inline constexpr std::string_view kErrorsEntry = "meta/errors.json";
inline constexpr std::string_view kMetadataEntry = "meta/metadata.json";
inline constexpr std::string_view kFileFormat = "1";
// Mode of the in-memory entries.
inline constexpr mode_t kBytesMode = 0644;

// What an entry says about itself. Mode holds the permission bits (and the
// file-type bits for entries read from disk).
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
  mode_t Mode = 0;
  bool IsDir = false;
};

// One archive entry.
class Data {
 public:
  virtual ~Data() = default;
  // Releases what Reader holds; called once the entry is written or failed.
  virtual void Close() = 0;
  virtual errors::Result<FileInfo> Info(const ctx::Context& c) = 0;
  // The entry's content from its start. The stream stays owned by the entry
  // and is valid until Close or the next Reader call.
  virtual errors::Result<stream::Reader*> Reader(const ctx::Context& c) = 0;
  // The path inside the archive, with forward slashes.
  virtual std::string ZipFileName() const = 0;
};
using DataPtr = std::unique_ptr<Data>;

// One source of entries.
class Provider {
 public:
  virtual ~Provider() = default;
  // The entries; asked after the open pass, also when Open failed.
  virtual errors::Result<std::vector<DataPtr>> GetData(const ctx::Context& c) = 0;
  // Used in failure records.
  virtual std::string Name() const = 0;
  // Does the provider's work and keeps the result.
  virtual errors::Status Open(const ctx::Context& c) = 0;
};
using ProviderPtr = std::unique_ptr<Provider>;

// An entry held in memory (mode 0644, its time the moment it is described).
DataPtr newBytesData(std::string name, std::string data);
// An entry read from path on disk, symbolic links followed, streamed.
DataPtr newFileData(std::string zip_name, std::string path);
// What a file's text becomes in the archive (a credential masked).
using ContentFilter = std::function<std::string(std::string_view)>;
// As newFileData, the whole file read when the entry is described and
// written as filter makes it; mode and time stay the file's.
DataPtr newFilteredFileData(std::string zip_name, std::string path, ContentFilter filter);

// One failure record: "name" and "error".
struct gatherError {
  std::string Name;
  std::string Error;
};
gatherError newGatherError(std::string name, const errors::Error& err);

// The operating-system account that runs the program.
struct UserInfo {
  std::string Uid, Gid, Username, Name, HomeDir;
};
// The account of the effective user id, or the lookup's failure
// ("user: unknown userid 1234").
errors::Result<UserInfo> CurrentUser();

// The bundle. Calling order: New, AddProvider as often as needed, one
// Gather, Close at the end.
class D {
 public:
  // Creates the empty archive (0600, exclusively) in the temporary directory
  // ($TMPDIR, else /tmp). Fails with the system's error.
  static errors::Result<std::unique_ptr<D>> New();

  const std::string& ZipPath() const { return zipFilename_; }
  // Never fails.
  errors::Status AddProvider(ProviderPtr p);

  // Writes the archive from every provider. Fails when the archive cannot be
  // reopened (nothing written), when an Open fails with exactly the
  // cancellation error of the gathering's context (no entries), or when the
  // failure list or the metadata cannot be written. Every other failure is
  // recorded in "meta/errors.json". However it ends, the archive is finished
  // and closed.
  errors::Status Gather(const ctx::Context& c);

  // Marks the bundle closed and cancels a gathering in progress. Leaves the
  // archive file alone.
  void Close();

  // The account recorded in the metadata; tests replace it.
  std::function<errors::Result<UserInfo>()> LookupUser = CurrentUser;

 private:
  explicit D(std::string path) : zipFilename_(std::move(path)) {}

  std::mutex mtx_;
  bool closed_ = false;
  std::function<void()> cancel_;
  std::vector<ProviderPtr> providers_;
  std::string zipFilename_;
};

// Providers. Each constructor returns the provider ready for the bundle.

// "exec:"+name: runs cmd with args (killed when the gathering is cancelled),
// standard output and error together in the order written; one in-memory
// entry name holding the output, empty when the command failed.
ProviderPtr NewExecProvider(std::string name, std::string cmd, std::vector<std::string> args);
// "file:"+base_name: the names holding a dot in directory (no descent), as
// entries base_name/<file name>.
ProviderPtr NewFileProvider(std::string base_name, std::string directory);
// "glob:"+name: the paths matching the shell pattern glob, as entries
// name/<last element>.
ProviderPtr NewGlobProvider(std::string name, std::string glob);
// The same, each file's text passed through filter (newFilteredFileData).
ProviderPtr NewGlobProvider(std::string name, std::string glob, ContentFilter filter);
// "json:"+name: value as JSON indented by two spaces, in one entry name.
ProviderPtr NewJSONProvider(std::string name, const jsonw::Value& value);
// The same for a document already encoded, or its encoding failure.
ProviderPtr NewJSONProvider(std::string name, errors::Result<std::string> encoded);

// Makes the device object of this platform; tests hand their own.
using DeviceFactory = std::function<std::unique_ptr<local::device::Device>(local::device::Options)>;
// "device-info": the device facts gathered in mode, entry
// "device/info.json" (empty when gathering failed).
ProviderPtr NewDeviceInfoProvider(local::device::GatherMode mode, local::device::Options opts,
                                  DeviceFactory factory = local::device::Current);
// "state": the account state with both tokens of every account blanked, as
// "client/state.json". After a failed Open it contributes nothing.
ProviderPtr NewStateProvider();

using safefile::CreateTemp;
using safefile::TempDir;

}  // namespace local::diag
