#include "local/helper/updater.h"

#include "rpcstatus/rpcstatus.h"
#include "slog/slog.h"
#include "utils/ugrpc/server.h"

namespace local::helper {

const errors::Error& errAutoUpdateDisabled() {
  static const errors::Error err = errors::New("automatic updates are disabled by administrator");
  return err;
}

bool readAutoUpdatePolicy() { return true; }

updaterService::updaterService(std::string our_version) : our_version_(std::move(our_version)) {}

std::string updaterService::RequiredCommonName() const { return std::string(kRequiredCommonName); }

errors::Error updaterService::NoReleaseClient(std::string_view method) const {
  // Checked here rather than left to fault at run time: the app gets the
  // same Internal answer, and the reason is in the log.
  slog::Default().Error("Helper: no release client installed",
                        slog::String("method", std::string(method)));
  return rpcstatus::New(rpcstatus::Code::kInternal, std::string(kInternalError));
}

errors::Status updaterService::Watch(const ctx::Context& c,
                                     grpc::ServerWriter<::update::WatchEvent>*) {
  if (!autoUpdateEnabled()) {
    slog::Default().Info("Helper: automatic update checks disabled by policy");
    c.Wait();
    return {};
  }
  return errors::Fail(NoReleaseClient("Watch"));
}

errors::Result<::update::LatestVersionResponse> updaterService::LatestVersion(const ctx::Context&) {
  if (!autoUpdateEnabled()) {
    ::update::LatestVersionResponse r;
    r.set_version(our_version_);
    r.set_should_upgrade(false);
    return r;
  }
  return errors::Fail(NoReleaseClient("LatestVersion"));
}

errors::Status updaterService::Prepare(const ctx::Context&, const ::update::PrepareRequest&,
                                       grpc::ServerWriter<::update::PrepareProgress>*) {
  if (!autoUpdateEnabled()) return errors::Fail(errAutoUpdateDisabled());
  return errors::Fail(NoReleaseClient("Prepare"));
}

namespace {

grpc::Status StatusOf(const errors::Status& st) {
  return st ? grpc::Status::OK : utils::ugrpc::ToStatus(st.error());
}

}  // namespace

UpdateService::UpdateService(std::shared_ptr<updaterService> impl,
                             std::shared_ptr<Interceptors> icp)
    : impl_(std::move(impl)), icp_(std::move(icp)) {}

grpc::Status UpdateService::Watch(grpc::ServerContext* call, const ::update::WatchRequest*,
                                  grpc::ServerWriter<::update::WatchEvent>* writer) {
  return icp_->Run(call, impl_.get(), "/update.Update/Watch",
                   [&](const ctx::Context& c) { return StatusOf(impl_->Watch(c, writer)); });
}

grpc::Status UpdateService::LatestVersion(grpc::ServerContext* call,
                                          const ::update::LatestVersionRequest*,
                                          ::update::LatestVersionResponse* resp) {
  return icp_->Run(call, impl_.get(), "/update.Update/LatestVersion", [&](const ctx::Context& c) {
    auto r = impl_->LatestVersion(c);
    if (!r) return utils::ugrpc::ToStatus(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  });
}

grpc::Status UpdateService::Prepare(grpc::ServerContext* call, const ::update::PrepareRequest* req,
                                    grpc::ServerWriter<::update::PrepareProgress>* writer) {
  return icp_->Run(call, impl_.get(), "/update.Update/Prepare", [&](const ctx::Context& c) {
    return StatusOf(impl_->Prepare(c, *req, writer));
  });
}

}  // namespace local::helper
