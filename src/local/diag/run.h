// One diagnostics run: builds the set of a mode, gathers the bundle into its
// temporary archive, then uploads it to the diagnostics service and prints
// the support code it answers, or copies the archive into the working
// directory for the user to attach. `vdk support collect` and `vdk support
// submit` run the client mode.
//
// A run is one task; its context reaches the providers and the upload.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "client/sdk/options.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/device/device.h"
#include "local/diag/bundle.h"
#include "local/diag/sets.h"

namespace local::diag {

// The diagnostics modes.
inline constexpr int kModeClient = 0;
inline constexpr int kModeServer = 1;
inline constexpr int kModeGateway = 2;

// Read for the service's host; empty or unset selects kDefaultDiagHost.
inline constexpr std::string_view kDiagHostEnv = "VDK_DIAG_HOST";
// The diagnostics service of this build.
std::string_view DefaultDiagHost();

inline constexpr std::string_view kSubmitClientPath = "/v1/submit-client-diag";
inline constexpr std::string_view kSubmitServerPath = "/v1/submit-server-diag";
inline constexpr std::string_view kSubmitGatewayPath = "/v1/submit-gateway-diag";

// The upload's answer.
struct SubmissionResult {
  std::string SupportCode;  // "support_code"
};

// Where a run prints and what it consults; every member may be left unset
// for the real one.
struct RunEnv {
  std::ostream* Out = nullptr;  // standard output
  std::ostream* Err = nullptr;  // standard error
  std::optional<Platform> Machine;
  std::function<errors::Result<UserInfo>()> LookupUser;
};

// The run of one mode (kModeClient, kModeServer, kModeGateway; another mode
// is a bug and stops the process). keep leaves the temporary archive in
// place (and, without submit, copies it into the working directory);
// submit uploads it. Fails with the set's, the gathering's, the upload's,
// the working directory's or the copy's error; after any failure the
// temporary archive stays.
errors::Status Run(const ctx::Context& c, bool keep, bool submit, int mode,
                   const std::string& forward_proxy, std::optional<local::device::Options> opts,
                   const RunEnv& env = {});

// Prints the root warning on err unless the account is root. Never fails.
void warnIfNotRoot(std::ostream& err, const std::function<errors::Result<UserInfo>()>& lookup);

// Uploads the bundle's archive to the mode's path. Fails with the request's
// error or "submission error: (url=%s status=%d) %s" for any status but
// 200.
errors::Result<SubmissionResult> SubmitClient(D& d, const ctx::Context& c,
                                              const client::sdk::Options& opts);
errors::Result<SubmissionResult> SubmitServer(D& d, const ctx::Context& c,
                                              const client::sdk::Options& opts);
errors::Result<SubmissionResult> SubmitGateway(D& d, const ctx::Context& c,
                                               const client::sdk::Options& opts);

// Copies src (symbolic links followed) into dst, created 0600 or truncated.
// Refuses when both name the same file ("%s and %s are the same file"),
// leaving it untouched; fails when fewer bytes arrive than src holds.
errors::Status CopyFile(const std::string& src, const std::string& dst);

}  // namespace local::diag
