// The helper's update service (update.Update beside helper.Agent, inside
// the same layers): it would tell the desktop app of new releases, answer
// which release is newest, and fetch and verify an installer, all through a
// release client. This build installs no release client, so every call
// that needs one fails with Internal "Internal Error" (logged), and serving
// goes on. The automatic-update policy is asked first.
//
// Threads: calls run on the RPC library's threads, several at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/helper/interceptors.h"
#include "update.grpc.pb.h"

namespace local::helper {

// "automatic updates are disabled by administrator".
const errors::Error& errAutoUpdateDisabled();

// Whether automatic updates are allowed; always yes unless replaced.
bool readAutoUpdatePolicy();

class updaterService final : public CommonNameRequirement {
 public:
  // our_version: the running program's semantic version as text.
  explicit updaterService(std::string our_version);

  std::string RequiredCommonName() const override;

  // Each returns when the call is done; an error ends the call with it.
  errors::Status Watch(const ctx::Context& c, grpc::ServerWriter<::update::WatchEvent>* stream);
  errors::Result<::update::LatestVersionResponse> LatestVersion(const ctx::Context& c);
  errors::Status Prepare(const ctx::Context& c, const ::update::PrepareRequest& req,
                         grpc::ServerWriter<::update::PrepareProgress>* stream);

  // The policy; replaceable (tests).
  std::function<bool()> autoUpdateEnabled = readAutoUpdatePolicy;

 private:
  // The failure of a call that needs the release client this build lacks.
  errors::Error NoReleaseClient(std::string_view method) const;

  std::string our_version_;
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

}  // namespace local::helper
