// The launcher's states, its resolution, the warnings' confirmation and the
// routing by the last hop.
#include "local/rdpto/launcher.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "conc/thread.h"
#include "internal/internal.h"
#include "local/browserlauncher/browserlauncher.h"
#include "local/rdpto/launcher_internal.h"
#include "local/resolver/resolver.h"
#include "local/sshto/launcher.h"
#include "logfields/logfields.h"
#include "text/sprintf.h"
#include "text/strings.h"
#include "trace/trace.h"
#include "urlparse/urlparse.h"
#include "vdk/interaction/access_method.h"
#include "vdk/interaction/activities.h"

namespace local::rdpto {

VDK_DEFINE_SENTINEL(ErrInvalidInfoNoHops,
                    "invalid connection info received from YBX platform: no connection hops found")
VDK_DEFINE_SENTINEL(ErrInvalidConnectionInfo,
                    "invalid connection information received from YBX platform")

namespace detail {
ViewerFactory newViewer = [](slog::Logger l) { return newRDPViewer(std::move(l)); };
}  // namespace detail

namespace {

constexpr std::string_view kStateReady = "ready";
constexpr std::string_view kStateActive = "active";
constexpr std::string_view kStateDone = "done";

constexpr std::string_view kSHA1Env = "VDK_ALLOW_INSECURE_SHA1_SSH";
constexpr std::string_view kSHA1Warning = "This connection uses the deprecated ssh-rsa algorithm";

struct noClientLaunchCtxKey {
  using Type = bool;
};

trace::Tracer tracer() { return trace::GetTracerProvider()->GetTracer("local/rdpto"); }

std::string OptionsText(const std::optional<client::sdk::RequestOptions>& o) {
  if (!o) return "null";
  return nlohmann::json(o->UserAccessMethodFilters)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ctx::Context WithNoClientLaunch(const ctx::Context& c) {
  return ctx::WithValue<noClientLaunchCtxKey>(c, true);
}

bool NoClientLaunchFromContext(const ctx::Context& c) {
  const bool* mark = c.Value<noClientLaunchCtxKey>();
  return mark != nullptr && *mark;
}

errors::Result<ScreenSize> parseScreensize(std::string_view s) {
  if (s.empty()) return ScreenSize{};
  const size_t x = s.find('x');
  if (x == std::string_view::npos) {
    return errors::Fail(
        errors::Errorf("rdp.screensize: %q must be a resolution in the form of WxH", s));
  }
  auto width = internal::ParseUint(s.substr(0, x), 32);
  if (!width) {
    return errors::Fail(
        errors::Errorf("rdp.screensize: failed to parse width %s: %s", s, width.error().Message()));
  }
  auto height = internal::ParseUint(s.substr(x + 1), 32);
  if (!height) {
    return errors::Fail(errors::Errorf("rdp.screensize: failed to parse height %s: %s", s,
                                       height.error().Message()));
  }
  return ScreenSize{static_cast<uint32_t>(*width), static_cast<uint32_t>(*height), true};
}

std::string serverDisplayName(const client::sdk::Server* server, std::string_view target) {
  if (server != nullptr) {
    std::string name(text::TrimSpace(server->Hostname));
    if (!name.empty()) return name;
  }
  return std::string(target);
}

defaultClientLauncher::defaultClientLauncher(
    slog::Logger l, std::shared_ptr<client::sdk::TeamClient> teamClient,
    std::string rdpTargetServer, std::vector<std::string> bastions,
    std::shared_ptr<const vdk::config::Config> conf, std::string share,
    std::optional<client::sdk::UserAccessMethod> selectedUserAccessMethod,
    std::optional<client::sdk::RequestOptions> requestOptions)
    : l_(std::move(l)),
      state_(kStateReady),
      teamClient_(std::move(teamClient)),
      rdpTargetServer_(std::move(rdpTargetServer)),
      bastions_(std::move(bastions)),
      conf_(conf ? std::move(conf) : std::make_shared<const vdk::config::Config>()),
      share_(std::move(share)),
      selectedUserAccessMethod_(std::move(selectedUserAccessMethod)),
      requestOptions_(std::move(requestOptions)) {}

errors::Status defaultClientLauncher::Launch(const ctx::Context& c) {
  if (state_ != kStateReady) {
    return errors::Fail(
        errors::Errorf("RDP client launcher is not ready to be launched (state is %q)", state_));
  }
  state_ = kStateActive;

  // Reserved before any network call, so that the port the viewer is given
  // cannot be taken meanwhile.
  auto listener = local::clientproxy::OpenLocalListener();
  if (!listener) {
    l_.Error("Failed to open local RDP proxy listener", logfields::Error(listener.error()));
    return errors::Fail(listener.error());
  }
  localListener_ = listener->listener;
  localPort_ = listener->port;
  struct CloseListener {
    std::shared_ptr<local::clientproxy::Listener> l;
    ~CloseListener() { l->Close(); }
  } close_listener{localListener_};

  localFullscreen_ = conf_->RDP.Fullscreen.Value();
  auto size = parseScreensize(conf_->RDP.Screensize.Value());
  if (!size) {
    l_.Error("Failed to parse configured RDP resolution", logfields::Error(size.error()));
    return errors::Fail(size.error());
  }
  localWidth_ = size->width;
  localHeight_ = size->height;
  localHasResolution_ = size->hasResolution;
  // The viewers of this platform build their connection files themselves.
  rdpFileSettings_.reset();

  if (auto st = resolve(c, *vdk::interaction::BrowserLauncher()); !st) {
    l_.Error("Failed to resolve target", slog::String("target", rdpTargetServer_),
             logfields::Strings("bastions", bastions_),
             slog::String("options", OptionsText(requestOptions_)), logfields::Error(st.error()));
    return st;
  }

  if (auto st = confirmWarnings(c); !st) return st;

  auto st = runResolved(c);
  state_ = kStateDone;
  return st;
}

errors::Status defaultClientLauncher::confirmWarnings(const ctx::Context& c) {
  const char* sha1 = std::getenv(std::string(kSHA1Env).c_str());
  const bool sha1_allowed = sha1 != nullptr && *sha1 != '\0';
  std::string question;
  for (const std::string& warning :
       connectionInfo_.Metadata.Warnings.value_or(std::vector<std::string>{})) {
    l_.Warn(warning);
    if (sha1_allowed && warning.find(kSHA1Warning) != std::string::npos) {
      const std::string shown =
          text::Sprintf("%s\nWarning ignored as %s is set. Continuing...\n\n", warning, kSHA1Env);
      if (auto st = vdk::interaction::User()->WarningWithoutPrompt(c, shown); !st) {
        l_.Warn("failed to send warning to user", slog::String("warning", shown),
                logfields::Error(st.error()));
      }
      continue;
    }
    question += warning + "\n";
  }
  if (question.empty()) return {};
  question += "\nDo you want to continue";
  auto answer = vdk::interaction::Receive(
      c, vdk::interaction::User()->ConfirmWithWarning(c, std::move(question)));
  if (!answer) {
    // The context ended first; a closed queue is the question failing.
    if (c.Err()) return errors::Fail(errors::Errorf("RDP cancelled: %w", c.Err()));
    return errors::Fail(errors::Errorf("RDP cancelled: %w", answer.error()));
  }
  if (answer->Err) {
    if (errors::Is(answer->Err, ctx::Canceled())) {
      return errors::Fail(errors::New("RDP cancelled"));
    }
    return errors::Fail(errors::Errorf("RDP cancelled: %w", answer->Err));
  }
  if (!answer->Result) return errors::Fail(vdk::interaction::ErrUserCancelled());
  return {};
}

errors::Status defaultClientLauncher::resolve(
    const ctx::Context& c, const local::browserlauncher::BrowserLauncher& browser) {
  std::shared_ptr<const client::sdk::ProxyCommandClient> client = teamClient_;
  auto resolved = local::resolver::ResolveTargetsAndUAM(
      c, client, rdpTargetServer_, bastions_, selectedUserAccessMethod_,
      requestOptions_ ? &*requestOptions_ : nullptr, browser,
      vdk::interaction::RDPUserAccessMethods);
  if (!resolved) return errors::Fail(resolved.error());
  auto info = local::resolver::GetConnectionInfo(c, client, *resolved, "rdp", rdpFileSettings_);
  if (!info) {
    l_.Error("Failed to get RDPConnectionInfo from platform", logfields::Error(info.error()),
             slog::Int64("targets", static_cast<int64_t>(resolved->ResolvedServers.size())));
    return errors::Fail(info.error());
  }
  // The target comes after the bastions.
  const size_t at = bastions_.size();
  if (at < resolved->ResolvedServers.size()) server_ = resolved->ResolvedServers[at]->Server;
  connectionInfo_ = std::move(*info);
  return {};
}

errors::Status defaultClientLauncher::runResolved(const ctx::Context& c) {
  std::unique_ptr<Viewer> viewer = detail::newViewer(l_);
  if (!NoClientLaunchFromContext(c)) {
    if (auto st = viewer->LocateClient(*conf_); !st) {
      l_.Error("RDP Viewer not available", logfields::Error(st.error()));
      return st;
    }
  }
  if (!connectionInfo_.Hops || connectionInfo_.Hops->empty()) {
    return errors::Fail(ErrInvalidInfoNoHops());
  }
  const client::sdk::ConnectionHop& last = connectionInfo_.Hops->back();

  enum class Flow { kPassword, kBrokered, kGateway } flow;
  std::string destination;
  if (last.Type == client::sdk::kHopTypeRDP) {
    const auto* hop = std::get_if<client::sdk::RDPConnectionHop>(&last.HopDetails);
    if (hop == nullptr) return errors::Fail(ErrInvalidConnectionInfo());
    const std::string& type = hop->RDPType.String();
    if (type == "rdp-password") {
      flow = Flow::kPassword;
    } else if (type == "brokered") {
      flow = Flow::kBrokered;
    } else {
      return errors::Fail(errors::Errorf(
          "unsupported RDP type received from VEMO platform: target RDP type '%s'. Please "
          "upgrade your vdk client to access this server",
          type));
    }
    destination = hop->Address;
    if (!urlparse::SplitHostPort(hop->Address)) {
      destination = urlparse::JoinHostPort(hop->Address, std::to_string(hop->BrokerPort));
    }
  } else if (last.Type == client::sdk::kHopTypeSSH) {
    return errors::Fail(ErrInvalidInfoNoHops());
  } else if (last.Type == client::sdk::kHopTypeGateway) {
    const auto* hop = std::get_if<client::sdk::GatewayConnectionHop>(&last.HopDetails);
    if (hop == nullptr) return errors::Fail(ErrInvalidConnectionInfo());
    flow = Flow::kGateway;
    destination = hop->GatewayAddress;
  } else {
    return errors::Fail(ErrInvalidConnectionInfo());
  }

  // The forward (when there are earlier hops) serves for as long as the
  // flow runs; it is stopped, and its task joined, when this returns.
  std::unique_ptr<local::portforward::Service> forward;
  ctx::CancelFunc stop_forward = [] {};
  std::jthread forward_task;
  struct StopForward {
    ctx::CancelFunc& stop;
    std::jthread& task;
    ~StopForward() {
      stop();
      if (task.joinable()) task.join();
    }
  } stop_guard{stop_forward, forward_task};

  if (connectionInfo_.Hops->size() > 1) {
    auto opened = establishForward(c, destination);
    if (!opened) return errors::Fail(opened.error());
    forward = std::move(opened->service);
    stop_forward = opened->stop;
    destination = forward->ListenAddress();
    if (auto st = conc::StartThreadInto(
            forward_task, [svc = forward.get(), fc = opened->context] { svc->Run(fc); });
        !st)
      return errors::Fail(errors::Errorf("serving the forward: %w", st.error()));
  }

  switch (flow) {
    case Flow::kPassword:
      return performPasswordRDP(c, std::get<client::sdk::RDPConnectionHop>(last.HopDetails),
                                *viewer, destination);
    case Flow::kBrokered:
      return performBrokeredRDP(c, std::get<client::sdk::RDPConnectionHop>(last.HopDetails),
                                *viewer, destination);
    case Flow::kGateway:
      return performGatewayedRDP(c, std::get<client::sdk::GatewayConnectionHop>(last.HopDetails),
                                 *viewer, destination, connectionInfo_.ChosenUserAccessMethod);
  }
  return errors::Fail(ErrInvalidConnectionInfo());
}

errors::Result<defaultClientLauncher::openedForward> defaultClientLauncher::establishForward(
    const ctx::Context& c, const std::string& destination) {
  auto [span_ctx, span] = tracer().Start(c, "rdpto.portforward.establish");
  auto [child, cancel_child] = ctx::WithCancel(span_ctx);

  // Only what crossing the earlier hops needs.
  client::sdk::ConnectionInfo earlier;
  earlier.Hops.emplace(connectionInfo_.Hops->begin(), connectionInfo_.Hops->end() - 1);
  earlier.Creds = connectionInfo_.Creds;
  earlier.Metadata = connectionInfo_.Metadata;

  l_.Debug("v2 SSH Client Enabled",
           slog::Bool("beta.ssh_bridge_v3", conf_->Beta.SSHBridgeV3.Value()),
           slog::String("destination", destination), logfields::Strings("bastions", bastions_));
  auto established =
      local::sshto::EstablishSSHPortForwardingV2(child, earlier, destination, *conf_);
  if (!established) {
    l_.Error("Failed to establish SSH port forwarding", slog::String("target", rdpTargetServer_),
             logfields::Strings("bastions", bastions_), logfields::Error(established.error()));
    span->SetStatus(trace::StatusCode::kError, established.error().Message());
    span->SetAttributes({trace::Bool("error", true)});
    span->End();
    cancel_child();
    return errors::Fail(established.error());
  }
  span->End();
  return openedForward{std::move(*established), child, cancel_child};
}

std::unique_ptr<ClientLauncher> NewClientLauncher(
    slog::Logger l, std::shared_ptr<client::sdk::TeamClient> teamClient,
    std::string rdpTargetServer, std::vector<std::string> bastions,
    std::shared_ptr<const vdk::config::Config> conf, std::string share,
    std::optional<client::sdk::UserAccessMethod> selectedUserAccessMethod,
    std::optional<client::sdk::RequestOptions> requestOptions) {
  return std::make_unique<defaultClientLauncher>(
      std::move(l), std::move(teamClient), std::move(rdpTargetServer), std::move(bastions),
      std::move(conf), std::move(share), std::move(selectedUserAccessMethod),
      std::move(requestOptions));
}

}  // namespace local::rdpto
