// The helper's update service (update.Update beside helper.Agent, inside
// the same layers): it tells the desktop app when the release repository
// has changed, answers which release is newest and whether it is newer than
// the running program, and has the installer of a chosen version downloaded
// and verified while it relays the progress. The release client does the
// fetching, watching, downloading and checking (releases/client.h); this
// build installs none, so every call that needs one fails with Internal
// "Internal Error" (logged) and serving goes on. The automatic-update policy
// is asked first.
//
// Threads: calls run on the RPC library's threads, several at once, each
// with its own delegate. The release client reports on threads of its own;
// those reports reach the call's stream through a guarded sink that the call
// closes when it ends, so a late report fails cleanly instead of writing to
// a finished stream.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "conc/chan.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/helper/interceptors.h"
#include "releases/client.h"
#include "releases/semver.h"
#include "stream/stream.h"
#include "update.grpc.pb.h"

namespace local::helper {

// The service's full name; a method's is "/update.Update/<Method>".
inline constexpr std::string_view kUpdateService = "update.Update";

// "automatic updates are disabled by administrator".
const errors::Error& errAutoUpdateDisabled();

// Whether automatic updates are allowed; always yes unless replaced.
bool readAutoUpdatePolicy();

// Release channel name ("test", "testing", "preview", "stable") to the
// location of its release repository, from the build's settings (empty
// where the build names none). For a release client; the service itself
// does not read it.
const std::map<std::string, std::string>& updateURLMap();

// The stream of one Watch call.
class Update_WatchServer {
 public:
  virtual ~Update_WatchServer() = default;
  virtual const ctx::Context& Context() const = 0;
  // Fails with the call context's error, or stream::ErrEOF() when the call
  // is over.
  virtual errors::Status Send(const ::update::WatchEvent& m) = 0;
};

// The stream of one Prepare call; sends fail as Update_WatchServer's.
class Update_PrepareServer {
 public:
  virtual ~Update_PrepareServer() = default;
  virtual const ctx::Context& Context() const = 0;
  virtual errors::Status Send(const ::update::PrepareProgress& m) = 0;
};

// Sends to a call's stream from any thread, one sender at a time, until
// Close; afterwards every Send fails with stream::ErrEOF() and the stream is
// not touched again. Close waits for a send in progress.
template <class Stream, class Message>
class GuardedSink {
 public:
  explicit GuardedSink(Stream& s) : stream_(&s) {}
  errors::Status Send(const Message& m);
  void Close() {
    std::lock_guard lk(mu_);
    stream_ = nullptr;
  }

 private:
  std::mutex mu_;
  Stream* stream_;
};

// Packs payload into progress's Any: the default type-URL prefix and the
// payload's full name ("type.googleapis.com/update.DoneProgress"), and its
// binary encoding. Fails when the payload cannot be encoded.
errors::Status setUpdatePayload(::update::PrepareProgress& progress,
                                const google::protobuf::Message& payload);

// The delegate of one Watch call: each change the release client reports
// becomes one UPDATE_AVAILABLE on the call's stream (when the policy
// allows); a failed send ends the call with its error.
class updateDelegate final : public releases::UpdatedRepositoryDelegate {
 public:
  updateDelegate(std::function<bool()> policy, Update_WatchServer& serve);
  // On the client's thread; never blocks on the Watch call.
  void UpdatedRepository(const releases::Repository& repo) override;
  // The first error of a failed send, or success once c ends.
  errors::Status Watch(const ctx::Context& c);
  // The call is over: later reports fail without touching the stream.
  void Close() { serve_.Close(); }

 private:
  std::function<bool()> policy_;
  // Room for 2; the call takes the first, and a report that finds it full
  // drops its error rather than wait.
  conc::Chan<errors::Error> err_{2};
  GuardedSink<Update_WatchServer, ::update::WatchEvent> serve_;
};

// The delegate of one Prepare call: "download" and "verify" reports become
// DOWNLOADING and VERIFYING progress on the call's stream; other phases
// send nothing.
class installerDelegate final : public releases::GetInstallerDelegate {
 public:
  explicit installerDelegate(Update_PrepareServer& serve) : serve_(serve) {}
  errors::Status GetInstallerUpdate(std::string_view phase, uint64_t completed,
                                    uint64_t total) override;
  void Close() { serve_.Close(); }

 private:
  GuardedSink<Update_PrepareServer, ::update::PrepareProgress> serve_;
};

class updaterService final : public CommonNameRequirement {
 public:
  // our_version: the running program's semantic version as text.
  // release_client: null in this build.
  updaterService(std::string our_version, std::shared_ptr<releases::Client> release_client);

  std::string RequiredCommonName() const override;

  // Each returns when the call is done; an error ends the call with it.
  errors::Status Watch(const ::update::WatchRequest& req, Update_WatchServer& stream);
  errors::Result<::update::LatestVersionResponse> LatestVersion(
      const ctx::Context& c, const ::update::LatestVersionRequest& req);
  errors::Status Prepare(const ::update::PrepareRequest& req, Update_PrepareServer& stream);

  // The policy; replaceable (tests).
  std::function<bool()> autoUpdateEnabled = readAutoUpdatePolicy;

 private:
  // The failure of a call that needs the release client this build lacks.
  errors::Error NoReleaseClient(std::string_view method) const;

  std::string our_version_text_;
  errors::Result<releases::Version> our_version_;
  std::shared_ptr<releases::Client> release_client_;
};

// update.Update on the RPC library, each method inside icp's layers.
class UpdateService final : public ::update::Update::Service {
 public:
  UpdateService(std::shared_ptr<updaterService> impl, std::shared_ptr<Interceptors> icp);

  grpc::Status Watch(grpc::ServerContext* call, const ::update::WatchRequest* req,
                     grpc::ServerWriter<::update::WatchEvent>* writer) override;
  grpc::Status LatestVersion(grpc::ServerContext* call, const ::update::LatestVersionRequest* req,
                             ::update::LatestVersionResponse* resp) override;
  grpc::Status Prepare(grpc::ServerContext* call, const ::update::PrepareRequest* req,
                       grpc::ServerWriter<::update::PrepareProgress>* writer) override;

 private:
  std::shared_ptr<updaterService> impl_;
  std::shared_ptr<Interceptors> icp_;
};

template <class Stream, class Message>
errors::Status GuardedSink<Stream, Message>::Send(const Message& m) {
  std::lock_guard lk(mu_);
  if (stream_ == nullptr) return errors::Fail(stream::ErrEOF());
  return stream_->Send(m);
}

}  // namespace local::helper
