#include "local/helper/helper.h"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "appdir/appdir.h"
#include "browser/browser.h"
#include "conc/thread.h"
#include "errors/syserr.h"
#include "local/helper/gui_rpc.h"
#include "logfields/logfields.h"
#include "loghooks/bridge.h"
#include "loghooks/rotated_file.h"
#include "loghooks/rpclog/rpclog.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "vdk/action.h"
#include "vdk/interaction/activities.h"
#include "version/version.h"

namespace local::helper {

namespace {

class SDKClientFactory final : public ClientFactory {
 public:
  errors::Result<std::shared_ptr<client::sdk::CompositeClient>> NewCompositeClient(
      std::shared_ptr<apiclient::TokenSource> source, std::string_view api_url,
      const client::sdk::Options& opts) const override {
    return client::sdk::DefaultClientFactory{}.NewCompositeClient(std::move(source), api_url, opts);
  }
};

// Standard output as a writer; the descriptor stays open.
class FdWriter final : public stream::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  stream::IOResult Write(std::span<const char> buf) override {
    const sysfd::WriteResult r = sysfd::WriteAll(fd_, std::string_view(buf.data(), buf.size()));
    if (r.err != 0) return {r.written, errors::SyscallErrno("write", r.err)};
    return {r.written, {}};
  }

 private:
  int fd_;
};

errors::Status WriteAll(stream::Writer& out, std::string_view data) {
  stream::IOResult r = out.Write(std::span<const char>(data.data(), data.size()));
  if (!r.err.IsNil()) return errors::Fail(r.err);
  return {};
}

}  // namespace

std::shared_ptr<ClientFactory> DefaultClientFactory() {
  return std::make_shared<SDKClientFactory>();
}

std::unique_ptr<HelperService> HelperService::New(
    const ctx::Context& c, std::string state_file_dir, std::shared_ptr<ClientFactory> factory,
    std::shared_ptr<local::device::Device> device,
    std::shared_ptr<const local::browserlauncher::BrowserLauncher> launcher,
    std::shared_ptr<releases::Client> release_client) {
  std::unique_ptr<HelperService> s(new HelperService());
  auto [child, cancel] = ctx::WithCancel(c);
  auto [span_ctx, span] = vdk::GetTracer().Start(child, std::string(kSpanName));
  s->ctx_ = span_ctx;
  s->cancel_context_ = cancel;
  s->span_ = span;
  s->state_file_dir_ = std::move(state_file_dir);
  s->client_factory_ = std::move(factory);
  s->device_ = std::move(device);
  s->browser_launcher_ = std::move(launcher);
  s->task_manager_ = std::make_unique<tasks::Manager>(s->ctx_);
  s->updater_ = std::make_shared<updaterService>(version::Version(), std::move(release_client));
  std::tie(s->own_ctx_, s->cancel_own_) = ctx::WithCancel(ctx::Background());
  return s;
}

HelperService::~HelperService() {
  cancel_own_();
  if (stdin_watch_.joinable()) stdin_watch_.join();
  Close();
  if (serving_.joinable()) serving_.join();
  if (task_runner_.joinable()) task_runner_.join();
  // The server goes before the services it dispatches to.
  server_.reset();
  agent_service_.reset();
  update_service_.reset();
}

std::string HelperService::ListenAddress() const { return listen_address_; }

errors::Status HelperService::TLSConfig() {
  auto ca = local::peersvc::CA::New();
  if (!ca) return errors::Fail(ca.error());
  auto conf = ca->TLSConfig();
  if (!conf) return errors::Fail(conf.error());
  peer_ca_ = std::make_unique<local::peersvc::CA>(std::move(*ca));
  tls_conf_ = std::move(*conf);
  return {};
}

errors::Status HelperService::Listen() {
  const slog::Logger log = slog::Default();
  if (auto st = TLSConfig(); !st) {
    log.Error("Failed to create TLS Config", logfields::Error(st.error()));
    return st;
  }
  // The TLS is ours on OpenSSL: the RPC library's own refuses clients that
  // negotiate no application protocol, which the app's TLS stack may not.
  std::shared_ptr<utils::ugrpc::TransportCredentials> creds =
      utils::ugrpc::NewTLSWithALPNDisabled(&tls_conf_);

  interceptors_ = std::make_shared<Interceptors>(ctx_);
  agent_ = std::make_shared<guiRPC>(*this);
  agent_service_ = std::make_unique<AgentService>(agent_, interceptors_);
  update_service_ = std::make_unique<UpdateService>(updater_, interceptors_);
  auto server =
      utils::ugrpc::Server::New({agent_service_.get(), update_service_.get()}, {.Creds = creds});
  if (!server) return errors::Fail(server.error());
  server_ = std::move(*server);
  interceptors_->SetAuthLookup([server = server_.get()](const grpc::ServerContext& call) {
    return server->AuthInfoOf(call);
  });
  interceptors_->SetCallAdmission([server = server_.get()](const grpc::ServerContext& call) {
    return server->AdmitCall(call);
  });
  // From now on every question any code of this process asks its user goes
  // to the desktop app.
  vdk::interaction::SetUser(agent_);

  // The desktop app runs as the same user; no other user's program may
  // even begin a handshake with the service that holds the accounts.
  auto l = utils::ugrpc::ListenTCP(listen_address_, {.SameUserOnly = true});
  if (!l) {
    log.Error("Failed to create Listener", logfields::Error(l.error()),
              slog::String("listenAddress", listen_address_));
    return errors::Fail(l.error());
  }
  listener_ = std::move(*l);
  listen_address_ = listener_->Addr();
  return {};
}

errors::Status HelperService::NotifyGUI(stream::Writer& out) {
  const slog::Logger log = slog::Default();
  if (peer_ca_ == nullptr) return errors::Fail(errors::New("helper: no authority before Listen"));
  auto pair = peer_ca_->ClientKeyPair(std::string(kRequiredCommonName));
  if (!pair) return errors::Fail(pair.error());
  local::peersvc::Info info;
  info.Address = listen_address_;
  info.CA = peer_ca_->CACertificatePEM();
  info.PrivateKey = pair->first;
  info.Certificate = pair->second;
  if (auto st = WriteAll(out, info.JSON()); !st) {
    log.Error("Helper Notify message failed", logfields::Error(st.error()));
    return st;
  }
  if (auto st = WriteAll(out, "\n"); !st) {
    log.Error("Helper Notify failed", logfields::Error(st.error()));
    return st;
  }
  return {};
}

errors::Status HelperService::ListenNotifyAndServe(stream::Writer& out, int stdin_fd) {
  const slog::Logger log = slog::Default();
  if (auto st = Listen(); !st) {
    log.Error("Failed to Listen", logfields::Error(st.error()));
    return st;
  }
  if (auto st = NotifyGUI(out); !st) {
    log.Error("Failed to Notify peer", logfields::Error(st.error()));
    return st;
  }
  WatchStdin(stdin_fd);
  if (auto st = Serve(); !st) {
    log.Error("Failed to Listen", logfields::Error(st.error()));
    return st;
  }
  return {};
}

errors::Status HelperService::Serve() {
  slog::Default().Info("Helper: Service Ready", slog::String("listenAddress", listen_address_));
  if (server_ == nullptr || listener_ == nullptr) {
    return errors::Fail(errors::New("helper: Serve before Listen"));
  }
  // Written by the serving thread before it cancels the service context,
  // read here only after the context ended.
  auto result = std::make_shared<errors::Status>();
  errors::Status started = conc::StartThreadInto(serving_, [this, result] {
    errors::Status st = server_->Serve(ctx_, *listener_);
    if (!st && (ctx_.Done() || st.error().Message().find("use of closed network connection") !=
                                   std::string::npos)) {
      st = {};
    }
    *result = st;
    cancel_context_();
  });
  if (started) {
    started = conc::StartThreadInto(task_runner_, [this] {
      // A task refused its thread was dropped and logged by the manager;
      // the others, and later ones, go on.
      if (auto st = task_manager_->Run(); !st)
        slog::Default().Error("Helper: a task did not start", logfields::Error(st.error()));
    });
  }
  if (!started) {
    cancel_context_();
    if (serving_.joinable()) serving_.join();
    return errors::Fail(errors::Errorf("helper: %w", started.error()));
  }
  ctx_.Wait();
  cancel_context_();
  if (serving_.joinable()) serving_.join();
  return *result;
}

void HelperService::WatchStdin(int fd) {
  if (stdin_watch_.joinable()) return;
  if (auto st = conc::StartThreadInto(stdin_watch_, [this, fd] { WatchStdinLoop(fd); }); !st) {
    // Without the watch the helper would outlive the app: stop now.
    slog::Default().Error("stdin closed, stopping Helper", logfields::Error(st.error()));
    Close();
  }
}

void HelperService::WatchStdinLoop(int fd) {
  char buf[kStdinBufferSize];
  errors::Error failure;
  auto own = own_ctx_.DoneFd();
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {own ? *own : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = errors::SyscallErrno("poll", errno);
      break;
    }
    if (own_ctx_.Done()) return;  // the record is going away
    if (p[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n == 0) {
      failure = stream::ErrEOF();
      break;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    failure = errors::SyscallErrno("read", errno);
    break;
  }
  slog::Default().Error("stdin closed, stopping Helper", logfields::Error(failure));
  Close();
}

void HelperService::Close() {
  if (closed_.exchange(true)) return;
  if (span_) span_->End();
  cancel_context_();
  if (server_) server_->Shutdown();
  if (listener_) listener_->Close();
}

errors::Result<local::state::State> HelperService::state() const {
  return local::state::LoadState(state_file_dir_);
}

errors::Status HelperService::triggerOpenURL(std::string_view url) const {
  return browser::OpenURL(url);
}

Builder NewBuilder(const ctx::Context& c) {
  Builder b;
  b.context = c;
  return b;
}

errors::Result<std::unique_ptr<HelperService>> Build(Builder b) {
  if (!b.clientFactory) b.clientFactory = DefaultClientFactory();
  if (!b.device) b.device = local::device::Current({});
  if (!b.browserLauncher) {
    b.browserLauncher = std::make_shared<local::browserlauncher::DefaultBrowserLauncher>();
  }
  return HelperService::New(b.context, std::move(b.stateFileDir), std::move(b.clientFactory),
                            std::move(b.device), std::move(b.browserLauncher),
                            std::move(b.releaseClient));
}

namespace {

// Gives every record to both handlers, each taking what its level allows.
class TeeHandler final : public slog::Handler {
 public:
  TeeHandler(std::shared_ptr<slog::Handler> a, std::shared_ptr<slog::Handler> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  bool Enabled(slog::Level level) const override {
    return a_->Enabled(level) || b_->Enabled(level);
  }
  errors::Status Handle(const slog::Record& record) override {
    errors::Status first, second;
    if (a_->Enabled(record.level)) first = a_->Handle(record);
    if (b_->Enabled(record.level)) second = b_->Handle(record);
    return first ? second : first;
  }
  std::shared_ptr<slog::Handler> WithAttrs(std::vector<slog::Attr> attrs) override {
    return std::make_shared<TeeHandler>(a_->WithAttrs(attrs), b_->WithAttrs(std::move(attrs)));
  }

 private:
  const std::shared_ptr<slog::Handler> a_;
  const std::shared_ptr<slog::Handler> b_;
};

// The helper's records go to the process log and, as well, to the rotating
// files of the "helper" folder, which the support bundle collects.
errors::Status OpenHelperLog() {
  auto hook = loghooks::OpenFileLogHooks(kLogName);
  if (!hook) return errors::Fail(hook.error());
  sinklog::Logger files =
      sinklog::Logger(*hook, loghooks::SinkAtomicLevel()).WithEncoder(&sinklog::FormatConsoleEntry);
  slog::SetDefault(slog::Logger(std::make_shared<TeeHandler>(
      slog::Default().handler(), loghooks::NewStructuredLoggerFromSink(files, false).handler())));
  return {};
}

}  // namespace

// The largest block the allocator serves from its heap rather than from a
// mapping of its own, given a fixed value. The message library reserves the
// length that a field of an incoming message claims before the bytes are
// there (up to 50 MB, whatever the message's size); the allocator's own
// threshold rises to each such block once it is freed, and from then on
// those reservations came from its heap, which any client's bad messages
// grew without end (about 100 bytes of resident memory a message, never
// returned). Above this size a block is mapped and returned when freed.
constexpr int kHeapBlockLimit = 1 << 20;

errors::Status Run(const ctx::Context& c) {
  (void)::mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  // The file log comes first so that every record below reaches it too.
  if (auto st = OpenHelperLog(); !st) return st;
  const slog::Logger log = slog::Default().With(slog::String("svc", "helper"));
  loghooks::rpclog::RouteRPCLogToStructuredLog(slog::Default());

  auto svc = Build(NewBuilder(c));
  if (!svc) return errors::Fail(svc.error());
  const auto dirs = appdir::Current();
  log.Info("Helper: Starting", slog::String("version", version::Version()),
           slog::String("logDir", dirs ? dirs->Logs : std::string()));

  FdWriter out(STDOUT_FILENO);
  errors::Status st = (*svc)->ListenNotifyAndServe(out, STDIN_FILENO);
  if (!st) log.Error("Helper: Failed to ListenAndServe", logfields::Error(st.error()));
  // Tasks may still be running on the record and would be waited for by
  // its destructor; the process ends right after this returns instead.
  (void)svc->release();
  return st;
}

}  // namespace local::helper
