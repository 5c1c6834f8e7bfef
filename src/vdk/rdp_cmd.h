// `vdk rdp`: an RDP session to a server of the team through the RDP
// launcher, which runs to the end of the session; and `vdk rdp
// --certificate`, which prints the team's RDP signing certificate with its
// thumbprints for administrators to deploy, connecting to no target.
// Everything here runs on the command's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apiclient/gen/jwk.h"
#include "cli/cli.h"
#include "client/sdk/request.h"
#include "client/sdk/team_client.h"
#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "vdk/config/config.h"

namespace vdk {

class vdkui;

// The command record. The share flag is added at the end once.
cli::Command NewCommandRDP();

// Runs the session once the inputs are collected: context, configuration,
// session context, team client, host, access method (may be absent),
// bastions, share path and request options. Its standard value makes the
// launcher and returns what its Launch returns.
using RDPCommandWrapperFunc = std::function<errors::Status(
    const ctx::Context&, const config::Config&, vdkui&, std::shared_ptr<client::sdk::TeamClient>,
    const std::string&, const std::optional<client::sdk::UserAccessMethod>&,
    const std::vector<std::string>&, const std::string&, const client::sdk::RequestOptions&)>;
extern RDPCommandWrapperFunc rdpCommandWrapper;

// The command's action. --certificate wins over everything else;
// --no-client-launch is refused before anything else happens; a failed
// session ends with an exit error (rdpExitError).
errors::Status rdpFn(const ctx::Context& c, cli::Context& cc);

// The --certificate mode on standard output.
errors::Status printRDPSigningCertificateFn(const ctx::Context& c, cli::Context& cc);

// Fetches the certificate record, checks its thumbprints and its base64,
// and only then writes the notice, the thumbprints and the certificate as
// one PEM block to out. Fails with "failed to fetch RDP signing certificate:
// %w", formatRDPSigningThumbprints' error, "failed to decode rdp signing
// certificate: %w", "failed to write instructions: %w" or "failed to encode
// certificate as PEM: %w".
errors::Status printRDPSigningCertificate(const ctx::Context& c, client::sdk::TeamClient& client,
                                          std::ostream& out);

// "sha256:<SHA256>,<SHA1>" from the entries named exactly "SHA256" and
// "SHA1" (a later entry replaces an earlier one). Fails with "expected
// SHA256 and SHA1 thumbprints, got %+v" when either is missing or empty.
errors::Result<std::string> formatRDPSigningThumbprints(
    const std::vector<apiclient::RDPSigningThumbprint>& thumbprints);

// The exit error a failed session ends the command with: the viewer
// process's status when err itself is that process's exit error (no
// unwrapping), else 1; an empty message when err holds a pending condition
// (which was shown already), else err's text. Logs "Failed to execute RDP".
errors::Error rdpExitError(const errors::Error& err);

}  // namespace vdk
