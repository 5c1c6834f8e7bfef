// The ProxyCommand bridge: the process the system ssh runs as its
// ProxyCommand. It first dials the target with the in-process SSH client
// (writing nothing to standard output meanwhile), then serves SSH to the
// local ssh on standard input and output and relays every channel and
// request between the two connections until the local ssh's ends; then it
// closes both. When the target's ends first, what its channels had received
// (data, exit status, EOF, close) still goes to the local ssh, the local
// ssh's new channels are refused, and the bridge ends once the local ssh
// has closed every channel (or has gone). After a dial that failed on an
// unmet access condition it still completes the handshake and closes every
// channel the local ssh opens (terminator mode), so that ssh ends quietly.
//
// Threads: ListenAndServe runs on the caller's thread, once; the bridge's
// tasks are joined before it returns.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/sdk/proxycommand_client.h"
#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/proxycommand/dialer.h"
#include "local/proxycommand/observer.h"
#include "local/state/state.h"
#include "nlohmann/json.hpp"
#include "slog/slog.h"
#include "stream/stream.h"
#include "vdk/config/config.h"

namespace local::proxycommand {

// The version the bridge announces to the local ssh. ssh's compatibility
// table takes a software version starting "OpenSSH" (and naming none of the
// old releases it works around) for a current OpenSSH server; only to such
// a peer does it send what it sends sshd: "eow@openssh.com" when its
// output is closed (`| head -1`), which is what ends the remote writer,
// and "no-more-sessions@openssh.com".
inline constexpr std::string_view kBridgeVersion = "SSH-2.0-OpenSSH_VDK-PROXY2";
// The early queue ends this long after the last channel offer of the
// local ssh that came before its session.
inline constexpr std::chrono::milliseconds kSessionQueueWait{500};
// Environment switches that skip the early queue.
inline constexpr std::string_view kSequelProEnv = "SP_PASSWORD_METHOD";
inline constexpr std::string_view kSkipQueueEnv = "VDK_SKIP_BRIDGE_QUEUE";
// The exit confirmation's question after a conditional dial failure.
inline constexpr std::string_view kConfirmToExitText = "Enter any key to exit?";
// The refusal of an agent channel when no agent is forwarded.
inline constexpr std::string_view kAgentDeniedMessage =
    "SSH Agent channel denied, no agent available";
// The clean-up delay is drawn from [kCleanupDelayMin, kCleanupDelayMax)
// when none is given.
inline constexpr std::chrono::seconds kCleanupDelayMin{10};
inline constexpr std::chrono::seconds kCleanupDelayMax{30};

// The roles of the bridge's thread starts (conc::ThreadRole), so that a
// test can refuse the start of one wherever it falls among the others: the
// dial's (the target's connection), the bridge's own (its server on
// standard input and output, its request services and routing), a
// session's task, and each thread of a channel's relay.
inline constexpr char kDialThreads[] = "dial";
inline constexpr char kServerThreads[] = "server";
inline constexpr char kSessionThreads[] = "session";
inline constexpr char kRelayThreads[] = "relay";

class ProxyService {
 public:
  virtual ~ProxyService() = default;
  // The whole life of the bridge over the process's standard input and
  // output (both closed by the bridge at its end). Fails with the dial's
  // error ("dial: %w", wrapped once more for the user unless it is the
  // non-interactive error), "ConfirmToExit: %w", "bridge listen failed: %w",
  // or the target client's final error. A conditional dial failure served
  // in terminator mode is no error.
  virtual errors::Status ListenAndServe(std::shared_ptr<stream::ReadCloser> in,
                                        std::shared_ptr<stream::WriteCloser> out) = 0;
};

struct BridgeSettings {
  // The target's name, "[user@]host"; the host part names the bridge's
  // host key.
  std::string Target;
  std::shared_ptr<FakeClientDialer> Dialer;
  // Null: the null observer. The bridge closes it at its end.
  std::shared_ptr<RequestObserver> Observer;
  bool GatewayMode = false;
  // Zero: drawn from [10 s, 30 s).
  ctx::Duration CleanupDelay{};
  // The limit of the exit confirmation.
  ctx::Duration ConfirmTimeout = std::chrono::seconds(120);
  // The default relay serves proxied channels; else the first form.
  bool BridgeV3 = true;
};

// A bridge over the given target side; c is its parent context. Never
// fails.
std::unique_ptr<ProxyService> NewBridgeServer(const ctx::Context& c, slog::Logger l,
                                              BridgeSettings settings);

// The bridge as the proxycommand command builds it: the in-process client
// through the launcher as its target side, the configuration's exit
// confirmation limit and relay choice. Never fails.
std::unique_ptr<ProxyService> New2(
    const ctx::Context& c, slog::Logger l, std::string target, std::vector<std::string> bastions,
    std::optional<client::sdk::UserAccessMethod> uam,
    std::map<std::string, nlohmann::json> uam_filters, bool via_url_handler,
    std::shared_ptr<client::sdk::ProxyCommandClient> client, vdk::config::Config conf,
    std::optional<local::state::TeamState> team_state, std::shared_ptr<RequestObserver> observer,
    ClientOptions options);

}  // namespace local::proxycommand
