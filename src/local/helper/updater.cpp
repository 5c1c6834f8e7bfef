/*
 * Answers the desktop app's update calls by asking the policy first, then a release client, and
 * turning that client's reports into messages on the call's stream. An RPC enters through a thin
 * adapter that runs it inside the interceptors, wraps the writer as a stream and converts the
 * result to a gRPC status. Watch and Prepare each hand the release client a delegate of their own,
 * which must be closed before the stream goes away. Failures of the release client are logged with
 * their context and end the call with an error.
 */
#include "local/helper/updater.h"

#include "local/helper/writer_stream.h"
#include "logfields/logfields.h"
#include "rpcstatus/rpcstatus.h"
#include "slog/slog.h"

namespace local::helper {

const errors::Error& errAutoUpdateDisabled() {
  static const errors::Error err = errors::New("automatic updates are disabled by administrator");
  return err;
}

bool readAutoUpdatePolicy() { return true; }

const std::map<std::string, std::string>& updateURLMap() {
  // Deployment values, set when the program is built.
  static const std::map<std::string, std::string> m = {
      {"test", VDK_UPDATE_URL_TESTING},
      {"testing", VDK_UPDATE_URL_TESTING},
      {"preview", VDK_UPDATE_URL_PREVIEW},
      {"stable", VDK_UPDATE_URL_STABLE},
  };
  return m;
}

errors::Status setUpdatePayload(::update::PrepareProgress& progress,
                                const google::protobuf::Message& payload) {
  // Encoded into a local first, so a failure leaves progress without a half-filled payload.
  std::string bytes;
  if (!payload.SerializeToString(&bytes)) {
    return errors::Fail(errors::Errorf("proto: cannot encode message %s", payload.GetTypeName()));
  }
  auto* any = progress.mutable_payload();
  any->set_type_url("type.googleapis.com/" + payload.GetTypeName());
  any->set_value(std::move(bytes));
  return {};
}

updateDelegate::updateDelegate(std::function<bool()> policy, Update_WatchServer& serve)
    : policy_(std::move(policy)), serve_(serve) {}

void updateDelegate::UpdatedRepository(const releases::Repository&) {
  // Asked again for each report, so a policy that turns to no during a long call silences later
  // events without ending the call.
  if (!policy_()) return;
  ::update::WatchEvent ev;
  ev.set_event_type(::update::UPDATE_AVAILABLE);
  if (auto st = serve_.Send(ev); !st) {
    // The release client gets no result from this method, so the error is queued for Watch, which
    // waits on the call's own thread. The call ends with the first error queued; later ones are
    // only logged.
    slog::Default().Error("Helper: Update notification failed", logfields::Error(st.error()));
    (void)err_.TrySend(st.error());
  }
}

errors::Status updateDelegate::Watch(const ctx::Context& c) {
  auto err = err_.Recv(c);
  if (!err) return {};  // the call's context ended
  return errors::Fail(*err);
}

errors::Status installerDelegate::GetInstallerUpdate(std::string_view phase, uint64_t completed,
                                                     uint64_t total) {
  ::update::PrepareProgress p;
  errors::Status packed;
  if (phase == releases::kPhaseDownload) {
    p.set_progress_type(::update::DOWNLOADING);
    ::update::DownloadProgress d;
    d.set_total(total);
    d.set_completed(completed);
    packed = setUpdatePayload(p, d);
  } else if (phase == releases::kPhaseVerify) {
    p.set_progress_type(::update::VERIFYING);
    ::update::VerifyProgress v;
    v.set_total(total);
    v.set_completed(completed);
    packed = setUpdatePayload(p, v);
  } else {
    // Reported as success without touching the sink, so this holds even after Close.
    return {};
  }
  if (!packed) {
    slog::Default().Error("Helper: preperation for installer download notification failed",
                          logfields::Error(packed.error()));
    return packed;
  }
  // The failure is handed to whoever reported the progress; Prepare does not see it and goes by
  // GetInstaller's result alone.
  if (auto st = serve_.Send(p); !st) {
    slog::Default().Error("Helper: Installer Download notification failed",
                          logfields::Error(st.error()));
    return st;
  }
  return {};
}

// The version is parsed from the member, since the parameter has been moved from by then; this
// relies on our_version_text_ being declared before our_version_. Text that does not parse is no
// failure here: the error stays in our_version_ until LatestVersion needs the comparison.
updaterService::updaterService(std::string our_version,
                               std::shared_ptr<releases::Client> release_client)
    : our_version_text_(std::move(our_version)),
      our_version_(releases::ParseVersion(our_version_text_)),
      release_client_(std::move(release_client)) {}

std::string updaterService::RequiredCommonName() const { return std::string(kRequiredCommonName); }

errors::Error updaterService::NoReleaseClient(std::string_view method) const {
  // Checked here rather than left to fault at run time: the app gets the
  // same Internal answer, and the reason is in the log.
  slog::Default().Error("Helper: no release client installed",
                        slog::String("method", std::string(method)));
  return rpcstatus::New(rpcstatus::Code::kInternal, std::string(kInternalError));
}

errors::Status updaterService::Watch(const ::update::WatchRequest&, Update_WatchServer& stream) {
  const ctx::Context& c = stream.Context();
  // With updates forbidden the call is held open and silent until its context ends, then succeeds;
  // the app sees a stream without events rather than an error.
  if (!autoUpdateEnabled()) {
    slog::Default().Info("Helper: automatic update checks disabled by policy");
    c.Wait();
    return {};
  }
  if (!release_client_) return errors::Fail(NoReleaseClient("Watch"));
  // The delegate gets a copy of the policy function, so replacing autoUpdateEnabled later does not
  // affect a running call. It is shared because the release client may still hold it when this
  // function returns.
  auto d = std::make_shared<updateDelegate>(autoUpdateEnabled, stream);
  release_client_->AddUpdatedDelegate(d);
  // Unregistered and cut off from the stream however the call ends.
  struct Unregister {
    releases::Client& client;
    const std::shared_ptr<updateDelegate>& d;
    ~Unregister() {
      // Removed first to stop new reports, then closed to fail those already under way; Close
      // waits for a running send, so the stream is idle once this returns.
      client.RemoveUpdatedDelegate(d);
      d->Close();
    }
  } unregister{*release_client_, d};
  // Started only after the delegate is registered, so a change found at once is not missed.
  release_client_->WatchForUpdates();
  return d->Watch(c);
}

errors::Result<::update::LatestVersionResponse> updaterService::LatestVersion(
    const ctx::Context& c, const ::update::LatestVersionRequest&) {
  ::update::LatestVersionResponse r;
  // Refusal is answered rather than failed: the running version, no upgrade and empty notes,
  // without needing a release client.
  if (!autoUpdateEnabled()) {
    r.set_version(our_version_text_);
    r.set_should_upgrade(false);
    return r;
  }
  if (!release_client_) return errors::Fail(NoReleaseClient("LatestVersion"));
  const slog::Logger log = slog::Default();
  auto repo = release_client_->GetRepository(c);
  if (!repo) {
    log.Error("Helper: Failed to get update repository", logfields::Error(repo.error()));
    return errors::Fail(repo.error());
  }
  auto latest = repo->LatestRelease();
  if (!latest) {
    log.Error("Helper: Failed to get latest version", logfields::Error(latest.error()));
    // The log keeps the cause; the caller gets the fixed no-releases error whatever it was.
    return errors::Fail(releases::ErrRepoNoReleasesAvailable());
  }
  const std::string version = latest->Version.String();
  auto notes = release_client_->GetReleaseNotes(c, *repo, *latest);
  if (!notes) {
    log.Error("Helper: Failed to get release notes", logfields::Error(notes.error()),
              slog::String("version", version));
    return errors::Fail(notes.error());
  }
  // Looked at last, so an unparsable running version fails the call only after the release and its
  // notes were fetched.
  if (!our_version_) return errors::Fail(our_version_.error());
  r.set_version(version);
  // Strictly newer: running 1.118.1 with 1.118.1 as latest gives false, with 1.120.0-rc.1 it gives
  // true.
  r.set_should_upgrade(latest->Version > *our_version_);
  r.set_release_notes_html(std::move(*notes));
  return r;
}

errors::Status updaterService::Prepare(const ::update::PrepareRequest& req,
                                       Update_PrepareServer& stream) {
  if (!autoUpdateEnabled()) return errors::Fail(errAutoUpdateDisabled());
  if (!release_client_) return errors::Fail(NoReleaseClient("Prepare"));
  const ctx::Context& c = stream.Context();
  const slog::Logger log = slog::Default();
  const slog::Attr version = slog::String("version", req.version());
  auto repo = release_client_->GetRepository(c);
  if (!repo) {
    log.Error("Helper: Failed to get update repository for version", logfields::Error(repo.error()),
              version);
    return errors::Fail(repo.error());
  }
  // Fails for text that is not a version. A well-formed version that was not published can come
  // back as an empty optional, which is passed on for GetInstaller to refuse.
  auto release = repo->ReleaseByVersion(req.version());
  if (!release) {
    log.Error("Helper: Failed to get release by version", logfields::Error(release.error()),
              version);
    return errors::Fail(release.error());
  }
  errors::Result<std::string> path;
  {
    installerDelegate d(stream);
    path = release_client_->GetInstaller(c, *repo, *release, d);
    // Reports after GetInstaller returned must not overtake DONE.
    d.Close();
  }
  if (!path) {
    log.Error("Helper: Failed to download installer", logfields::Error(path.error()), version);
    return errors::Fail(path.error());
  }
  ::update::PrepareProgress done;
  done.set_progress_type(::update::DONE);
  ::update::DoneProgress payload;
  payload.set_path(*path);
  if (auto st = setUpdatePayload(done, payload); !st) {
    log.Error("Helper: Failed to set payload on installer progress", logfields::Error(st.error()),
              version);
    return st;
  }
  if (auto st = stream.Send(done); !st) {
    log.Error("Helper: Installer Download done notification failed", logfields::Error(st.error()));
    return st;
  }
  return {};
}

UpdateService::UpdateService(std::shared_ptr<updaterService> impl,
                             std::shared_ptr<Interceptors> icp)
    : impl_(std::move(impl)), icp_(std::move(icp)) {}

// impl_ goes to Run as well, as the service's CommonNameRequirement. The stream s lives only as
// long as the lambda, so the service must be finished with it when its Watch returns.
grpc::Status UpdateService::Watch(grpc::ServerContext* call, const ::update::WatchRequest* req,
                                  grpc::ServerWriter<::update::WatchEvent>* writer) {
  return icp_->Run(call, impl_.get(), "/update.Update/Watch", [&](const ctx::Context& c) {
    detail::WriterStream<Update_WatchServer, ::update::WatchEvent> s(c, writer);
    return detail::StatusOf(impl_->Watch(*req, s));
  });
}

grpc::Status UpdateService::LatestVersion(grpc::ServerContext* call,
                                          const ::update::LatestVersionRequest* req,
                                          ::update::LatestVersionResponse* resp) {
  return icp_->Run(call, impl_.get(), "/update.Update/LatestVersion", [&](const ctx::Context& c) {
    auto r = impl_->LatestVersion(c, *req);
    if (!r) return utils::ugrpc::ToStatus(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  });
}

grpc::Status UpdateService::Prepare(grpc::ServerContext* call, const ::update::PrepareRequest* req,
                                    grpc::ServerWriter<::update::PrepareProgress>* writer) {
  return icp_->Run(call, impl_.get(), "/update.Update/Prepare", [&](const ctx::Context& c) {
    detail::WriterStream<Update_PrepareServer, ::update::PrepareProgress> s(c, writer);
    return detail::StatusOf(impl_->Prepare(*req, s));
  });
}

}  // namespace local::helper
