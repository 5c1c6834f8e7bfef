// The machinery every command runs through: the wrapper that gives a
// command body its context (feature flags, per-user directories, keyring,
// cancellation), starts the desktop app, opens the command's tracing span
// and logs failures; the completion wrapper; the exit-error handler that
// turns a failure into the message on standard error; the process tracer;
// and the parsing of the one target host that several commands take.
// Commands run on the main thread; GetTracer may be called from any.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cli/cli.h"
#include "client/sdk/request.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/sshto/target.h"
#include "trace/trace.h"

namespace vdk {

// A command body: the command's context and the parsed command line.
using Body = std::function<errors::Status(const ctx::Context&, cli::Context&)>;
using CompleteBody = std::function<void(const ctx::Context&, cli::Context&)>;

// The action the framework runs for a command: the body inside the
// standard wrapper, its span named "cli." + label. Under the wrapper a
// catchable signal that ends the process (hang-up, interrupt, quit,
// termination, broken pipe) first removes this run's files
// (pkistore::RemoveRunFiles): at once, or, in a body's sigend::InOrder
// scope, after the body has ended in order; the process then ends by the
// signal. A pending access request
// counts as success (logged "Unmet conditional"); any other failure is
// logged "CLI Action failed" with the label and returned through
// NhiErrorWrapper and WithTrustHint.
cli::ActionFunc CliAction(std::string label, Body body);

// The completion callback: the body inside a span "cli-tab." + label on a
// fresh background context (no flags, directories or keyring).
cli::CompleteFunc CliTabComplete(std::string label, CompleteBody body);

// The exit-error handler: an exit error's own message (when not empty) is
// written and its code becomes the process's; a run ended by the
// cancellation of its context (the user's interrupt) says kInterrupted;
// any other error with a message is written as "error: %s\n". All go
// through the application's error writer, which escapes them, as they may
// hold texts of the service, and masks URL user parts.
inline constexpr std::string_view kInterrupted = "interrupted\n";
void HandleCLIError(cli::Context& c, const errors::Error& err);

// The process tracer, built on first use (VDK_PROFILE_FILE adds the JSON
// lines file). A profile file that cannot be opened is reported at error
// level and the tracer logs spans only.
trace::Tracer GetTracer();

// The cap on worker threads for concurrent tasks: 4, unless VDK_MAX_PROCS
// sets a count, or the machine has fewer processors.
inline constexpr std::string_view kWorkerThreadsEnv = "VDK_MAX_PROCS";
inline constexpr unsigned kMaxWorkerThreads = 4;
void RestrictWorkerThreads();
// The number of threads concurrent tasks may use at the same time.
unsigned WorkerThreads();

// Starts the desktop app when it is not running; failures are logged at
// debug level only.
void LaunchNativeApp();

// "single target host expected".
const errors::Error& ErrSingleTargetHostExpected();

// The one positional argument split at its last "@" into account and host,
// reconciled with --account. Fails with ErrSingleTargetHostExpected, the
// control-character check, or "cannot specify different account in
// argument and flag: %s != %s".
errors::Result<std::pair<std::string, std::string>> ParseHostnameAndAccount(const cli::Context& c);

// parseHostnameAndOptions: the one positional argument as host and the
// request options of a connection. An account part moves into --account
// when that flag is empty ("set account flag: %w" for a command without
// it); the options' access-method filters hold "identity" (the account) and
// "sudo_display_name" (--sudo-display-name), each only when not empty.
// Fails as ParseHostnameAndAccount does.
struct HostAndOptions {
  std::string host;
  client::sdk::RequestOptions options;
};
errors::Result<HostAndOptions> parseHostnameAndOptions(cli::Context& c);

// Fails with "%s contains forbidden control characters" (field) when value
// holds a control character.
using local::sshto::ValidateNoControlChars;

// True when HXV_TOKEN is in the environment, even empty.
bool IsNHIFlow();
// In workload-token mode, an error whose message holds "non-successful
// status code: 403" is wrapped as "%w: HXV_TOKEN invalid or authorization
// failed"; every other error is returned as it is.
errors::Error NhiErrorWrapper(const errors::Error& err);

// The line added under a failure whose server the built-in roots do not
// trust (httpfactory::ErrNotTrustedByBundledRoots): the setting that trusts
// the system's instead.
inline constexpr std::string_view kTrustSystemRootsHint =
    "the built-in roots do not trust this service; for a certificate from a private CA, trust "
    "the system's roots (or SSL_CERT_FILE, SSL_CERT_DIR) instead: vdk config "
    "network.tls_use_bundled_cas false";
// The line added under a failure whose server the system's roots do not
// trust, filled with the roots' source (curlhttp::UnverifiedServerCertificate):
// which file and folders were read, and why SSL_CERT_FILE's or an
// SSL_CERT_DIR folder could not be.
inline constexpr std::string_view kUntrustedByRootsHint =
    "%s do not trust this service; for a certificate from a private CA, name a file that holds "
    "it in SSL_CERT_FILE (or a folder of it, hashed by openssl rehash, in SSL_CERT_DIR) in the "
    "environment of every later run (the printed ssh block's included), or add it to the "
    "system store";
// err with kTrustSystemRootsHint on a line of its own after its message
// when the built-in roots refused a server, or kUntrustedByRootsHint when
// other named roots did; every other error as it is.
errors::Error WithTrustHint(const errors::Error& err);

}  // namespace vdk
