// `vdk proxycommand`: the process the system ssh starts as its
// ProxyCommand. Connect mode guards against ProxyCommand loops with a depth
// counter in the environment, prepares the session, optionally a traffic
// observer, and hands standard input and output to the bridge; nothing but
// SSH ever reaches standard output. Print mode (--config) prints the
// ssh_config block that sends matching hosts through it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "stream/stream.h"

namespace vdk {

// How many proxycommand runs lie above this one, and the mark that the
// hop planner must stop adding ProxyCommands.
inline constexpr std::string_view kProxyCommandDepthEnv = "VDK__PROXYCOMMAND_DEPTH";
inline constexpr std::string_view kProxyCommandLimitReachedEnv = "VDK__PROXYCOMMAND_LIMIT_REACHED";
// From this depth on the limit is marked; above it the run fails.
inline constexpr int kProxyCommandMaxDepth = 16;

// The depth guard, run once per process in connect mode: reads the depth
// (unset or empty is 0; a signed 16-bit decimal), marks the limit at 16 or
// more, fails above 16 with "Detected proxycommand loop: reached max depth
// of %d", else writes depth+1 for the children. A value that does not
// parse fails with "Failed parsing env:%s: %s" and changes nothing.
errors::Status proxyCommandLimit();

// The block print mode prints, header line included, for the executable
// at exe, the carried flag words and the Data directory. The Match line is
// ssh-config's (MatchExecCommand) and refuses the same values.
errors::Result<std::string> ProxyCommandConfigText(std::string_view exe,
                                                   const std::vector<std::string>& flags,
                                                   std::string_view data_dir);

// The traffic log file of --log-traffic, created or truncated. Everything
// typed passes through it, passwords included, so it is the user's alone
// (0600), also when it existed before. Fails with the system's error.
errors::Result<std::shared_ptr<stream::WriteCloser>> OpenTrafficLog(const std::string& path);

// The writer the printing traffic observer takes when the traffic goes to
// the program's log: each write is one warning record of its text.
class LogWriter : public stream::WriteCloser {
 public:
  stream::IOResult Write(std::span<const char> buf) override;
  errors::Status Close() override { return {}; }
};

errors::Status ProxyCommandFn(const ctx::Context& c, cli::Context& cc);

}  // namespace vdk
