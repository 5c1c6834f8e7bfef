// Launching external SSH and file-transfer clients (PuTTY, WinSCP) through
// this program: the proxy command line they run for a target (this
// program's proxycommand mode, with the target resolved and its access
// method settled beforehand), the bridge's host key they pin, and the start
// of the client. On this platform neither client is available, so both
// launchers end with the "Unsupported" error before anything starts; the
// command line itself does not depend on the platform.
//
// Every call runs on the caller's thread; RunExternalCommand blocks until
// the program ends or the context does.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/sdk/proxycommand_client.h"
#include "client/sdk/request.h"
#include "ctx/ctx.h"
#include "errors/errors.h"

namespace local::extcmd {

inline constexpr std::string_view kUnsupportedFormat = "Unsupported: %s is not available on %s";
// The login user the external clients are told; the bridge picks the real one.
inline constexpr std::string_view kPuTTYUser = "vardeko-user";
inline constexpr std::string_view kWinSCPUser = "vardeko";

// The proxy command line for target through bastions: this program's path
// (with "/" separators), one blank, then "proxycommand", the extra
// arguments, "--via B" per bastion, the target and, when a method was
// chosen, "--uam" with the standard base64 of its JSON; each argument
// preceded by one blank unless it is empty. The target is resolved and its
// access method settled first (the user may be asked). Fails with the
// executable lookup's error, "failed to resolve targets: %w" or
// "failed to marshal user access method: %w". options may be null.
errors::Result<std::string> ResolveAndBuildProxyCommand(
    const ctx::Context& c, std::string_view target, const std::vector<std::string>& bastions,
    const client::sdk::ResolveOptions* options, const std::vector<std::string>& extraArgs,
    std::shared_ptr<const client::sdk::ProxyCommandClient> client);

// Start PuTTY or WinSCP with the proxy command for target. The program is
// looked up first, so a launch that cannot happen (always, here) asks the
// user nothing, files no access request and pins no key. Failures before
// the start are returned unchanged (the program lookup, resolution,
// executable, encoding); a client that starts and fails is logged and
// returned too.
errors::Status PuTTYCommandWrapper(const ctx::Context& c, std::string_view target,
                                   const std::vector<std::string>& bastions,
                                   const client::sdk::RequestOptions* options,
                                   const std::vector<std::string>& extraArgs,
                                   std::shared_ptr<const client::sdk::ProxyCommandClient> client);
errors::Status WinSCPCommandWrapper(const ctx::Context& c, std::string_view target,
                                    const std::vector<std::string>& bastions,
                                    const client::sdk::RequestOptions* options,
                                    const std::vector<std::string>& extraArgs,
                                    std::shared_ptr<const client::sdk::ProxyCommandClient> client);

// Runs program with args to its end, with this process's standard output and
// error, stopped when c ends. Returns the program's failure.
errors::Status RunExternalCommand(const ctx::Context& c, const std::string& program,
                                  const std::vector<std::string>& args);

// The argument as it stands in the command line: unchanged on this platform.
std::string EscapeArg(std::string_view arg);

namespace detail {
// The client's program path; here always kUnsupportedFormat naming the last
// candidate and the running system.
errors::Result<std::string> findpath(const std::vector<std::string>& candidates);
errors::Result<std::string> puttyPath();
errors::Result<std::string> winscpPath();
// The bridge's host key for target as one authorized-keys line, recorded in
// the bridge's known-hosts file; "" (and an error record) when it cannot be
// had.
std::string proxyKnownHostKey(const ctx::Context& c, const std::string& target);
// This program's own path; tests replace it.
extern std::function<errors::Result<std::string>()> executablePathFn;
}  // namespace detail

}  // namespace local::extcmd
