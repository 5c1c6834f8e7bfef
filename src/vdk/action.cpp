#include "vdk/action.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "appdir/appdir.h"
#include "client/sdk/errors.h"
#include "curlhttp/client.h"
#include "httpfactory/httpfactory.h"
#include "internal/feature/feature.h"
#include "keyring/keyring.h"
#include "logfields/logfields.h"
#include "pkistore/pkistore.h"
#include "rootcerts/rootcerts.h"
#include "sigend/sigend.h"
#include "slog/slog.h"
#include "sshutils/client_config.h"
#include "text/text.h"
#include "text/utf8.h"
#include "utils/tracing/tracing.h"
#include "utils/url.h"
#include "xclient/app/app.h"

namespace vdk {
namespace {

std::atomic<unsigned>& WorkerThreadCount() {
  static std::atomic<unsigned> n{0};
  return n;
}

}  // namespace

trace::Tracer GetTracer() {
  static std::once_flag once;
  static std::shared_ptr<trace::TracerProvider> provider;
  std::call_once(once, [] {
    slog::Logger logger = slog::Default();
    auto p = utils::tracing::NewTracerFromEnvironment(logger);
    if (p) {
      provider = *p;
    } else {
      // Spans still reach the log; only the profile file is missing.
      logger.Error("failed to open profile file", logfields::Error(p.error()));
      provider = utils::tracing::NewLogTracer(logger.With(slog::String("t", "trace")));
    }
    trace::SetTracerProvider(provider);
  });
  return provider->GetTracer(std::string(utils::tracing::kTracerName));
}

void RestrictWorkerThreads() {
  const char* explicit_count = std::getenv(std::string(kWorkerThreadsEnv).c_str());
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  if (explicit_count != nullptr && *explicit_count != '\0') {
    char* end = nullptr;
    unsigned long v = std::strtoul(explicit_count, &end, 10);
    if (end != explicit_count && *end == '\0' && v > 0) n = static_cast<unsigned>(v);
  } else if (n > kMaxWorkerThreads) {
    n = kMaxWorkerThreads;
  }
  WorkerThreadCount().store(n);
}

unsigned WorkerThreads() {
  unsigned n = WorkerThreadCount().load();
  if (n == 0) n = std::min(kMaxWorkerThreads, std::max(1u, std::thread::hardware_concurrency()));
  return n;
}

void LaunchNativeApp() {
  auto running = xclient::app::IsRunning();
  if (!running) {
    if (errors::Is(running.error(), xclient::app::ErrNotImplemented())) return;
    slog::Default().Debug("failed to detect native app", logfields::Error(running.error()));
    return;
  }
  if (*running) return;
  auto st = xclient::app::Launch();
  if (!st && !errors::Is(st.error(), xclient::app::ErrNotImplemented())) {
    slog::Default().Debug("failed to launch native app", logfields::Error(st.error()));
  }
}

bool IsNHIFlow() { return utils::IsNHIFlow(); }

errors::Error NhiErrorWrapper(const errors::Error& err) {
  if (!err || !IsNHIFlow()) return err;
  if (err.Message().find("non-successful status code: 403") == std::string::npos) return err;
  return errors::Errorf("%w: HXV_TOKEN invalid or authorization failed", err);
}

errors::Error WithTrustHint(const errors::Error& err) {
  if (!err) return err;
  auto refused = errors::As<curlhttp::UnverifiedServerCertificate>(err);
  if (errors::Is(err, httpfactory::ErrNotTrustedByBundledRoots()) ||
      (refused && refused->Roots == rootcerts::kBuiltInSource)) {
    return errors::Errorf("%w\n%s", err, kTrustSystemRootsHint);
  }
  if (!refused || refused->Roots.empty()) return err;
  return errors::Errorf("%w\n%s", err, text::Sprintf(kUntrustedByRootsHint, refused->Roots));
}

cli::ActionFunc CliAction(std::string label, Body body) {
  return [label = std::move(label), body = std::move(body)](cli::Context& cc) -> errors::Status {
    // A hang-up, interrupt, quit, termination or broken pipe still ends the
    // command, but never before what only this run used (its keys,
    // certificates and configurations) is removed: at once where the body
    // made no arrangement, at the body's end where it stops its work in
    // order on the signal (sigend::InOrder).
    auto watch = sigend::Watch::Start([] { (void)pkistore::RemoveRunFiles(); });
    if (!watch) {
      slog::Default().Warn("cannot watch for ending signals", logfields::Error(watch.error()));
    }
    ctx::Context c = internal::feature::SetFeaturesFromEnv(ctx::Background());
    if (auto dirs = appdir::Current()) c = appdir::WithContext(c, *dirs);
    // Without its keyring a command could not open the tokens it keeps:
    // fail before anything runs or is logged.
    auto kr = keyring::ProvideKeyring();
    if (!kr) return errors::Fail(kr.error());
    c = keyring::WithKeyring(c, *kr);
    auto [cancellable, cancel] = ctx::WithCancel(c);
    struct CancelOnExit {
      ctx::CancelFunc f;
      ~CancelOnExit() { f(); }
    } cancel_on_exit{cancel};

    RestrictWorkerThreads();
    LaunchNativeApp();

    auto [span_ctx, span] = GetTracer().Start(cancellable, "cli." + label);
    struct EndOnExit {
      std::shared_ptr<trace::Span> s;
      ~EndOnExit() { s->End(); }
    } end_on_exit{span};

    auto st = body(span_ctx, cc);
    // Ended by the signal as it would have been, after the run's own end.
    if (watch) (*watch)->EndIfCaught();
    if (st) return st;
    const errors::Error& err = st.error();
    if (auto exit = errors::Cast<cli::ExitError>(err); exit && exit->Immediate) return st;
    // An access request filed and awaiting approval: the command succeeded.
    if (auto cond = client::sdk::AsConditionalError(err)) {
      slog::Default().Info("Unmet conditional", slog::String("error", cond->Err),
                           slog::String("accessRequestId", cond->AccessRequest.AccessRequestID),
                           slog::String("status", cond->AccessRequest.Status));
      return {};
    }
    span->SetStatus(trace::StatusCode::kError, err.Message());
    span->SetAttributes({trace::Bool("error", true)});
    slog::Default().Error("CLI Action failed", logfields::Error(err),
                          slog::String("action", label));
    return errors::Fail(WithTrustHint(NhiErrorWrapper(err)));
  };
}

cli::CompleteFunc CliTabComplete(std::string label, CompleteBody body) {
  return [label = std::move(label), body = std::move(body)](cli::Context& cc) {
    auto [span_ctx, span] = GetTracer().Start(ctx::Background(), "cli-tab." + label);
    body(span_ctx, cc);
    span->End();
  };
}

void HandleCLIError(cli::Context& c, const errors::Error& err) {
  if (!err) return;
  if (errors::As<cli::ExitError>(err)) {
    c.app().HandleExitCoder(err);
    return;
  }
  // A run the user stopped (Ctrl-C before the session started) did not
  // fail: one plain line, not the chain of steps the cancellation went
  // through.
  if (errors::Is(err, ctx::Canceled())) {
    (void)c.app().Err().Write(kInterrupted);
    return;
  }
  // Messages carry the service's own texts (an error answer's message, an
  // answer it could not read): escaped, so that they cannot drive the
  // terminal.
  if (!err.Message().empty()) {
    (void)c.app().Err().Printf("error: %s\n", err.Message());
  }
}

const errors::Error& ErrSingleTargetHostExpected() {
  static const errors::Error e = errors::New("single target host expected");
  return e;
}

errors::Result<std::pair<std::string, std::string>> ParseHostnameAndAccount(const cli::Context& c) {
  if (c.NArg() != 1) return errors::Fail(ErrSingleTargetHostExpected());
  const auto split = sshutils::SplitUserHost(c.Arg(0));
  const std::string& user = std::get<0>(split);
  const std::string& host = std::get<2>(split);
  std::string flag = c.String("account");
  if (auto st = ValidateNoControlChars("account", user); !st) return errors::Fail(st.error());
  if (auto st = ValidateNoControlChars("account", flag); !st) return errors::Fail(st.error());
  std::string account;
  if (user == flag || flag.empty()) {
    account = user;
  } else if (user.empty()) {
    account = flag;
  } else {
    return errors::Fail(errors::Errorf(
        "cannot specify different account in argument and flag: %s != %s", user, flag));
  }
  return std::pair{host, account};
}

errors::Result<HostAndOptions> parseHostnameAndOptions(cli::Context& c) {
  auto parsed = ParseHostnameAndAccount(c);
  if (!parsed) return errors::Fail(parsed.error());
  auto& [host, account] = *parsed;
  if (!account.empty() && c.String("account").empty()) {
    if (auto st = c.Set("account", account); !st) {
      return errors::Fail(errors::Errorf("set account flag: %w", st.error()));
    }
  }
  HostAndOptions out{.host = std::move(host), .options = client::sdk::NewRequestOptions()};
  if (!account.empty()) out.options.UserAccessMethodFilters["identity"] = account;
  if (std::string sudo = c.String("sudo-display-name"); !sudo.empty()) {
    out.options.UserAccessMethodFilters["sudo_display_name"] = std::move(sudo);
  }
  return out;
}

}  // namespace vdk
