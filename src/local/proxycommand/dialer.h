// The bridge's target side as the bridge sees it (FakeClientDialer): the
// dial to the target before any SSH byte reaches the local ssh, the exit
// confirmation after a conditional failure, the target client's end, agent
// forwarding and the client-trust hooks. The target connection keeps itself
// alive: the in-process client starts its keep-alives when it is made.
// fakeClient (fake_client.h) is the program's one implementation; tests may
// give the bridge another.
//
// Threads: Dial and ConfirmToExit run on the bridge's main flow;
// ForwardClientTrust and ForwardAgent on its session task;
// HandleForwardedLocalStream on the routing thread; Done and Err from any
// thread.
#pragma once

#include <memory>
#include <string>

#include "conc/event.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/proxycommand/types/types.h"
#include "ssh/agent.h"
#include "ssh/client.h"
#include "ssh/connection.h"
#include "sshutils/client_config.h"

namespace local::proxycommand {

// An SSH connection with its two streams: channel offers and global
// requests from the peer (the connection takes both), ending when it ends.
using PeerConn = std::shared_ptr<ssh::Client>;

// What forwarding client trust gives the session start: the socket path on
// the target (empty when trust is not forwarded) and the per-session step
// (empty when there is none).
struct ClientTrust {
  std::string SocketPath;
  types::RequestCallback Callback;
};

// How the bridge's target side is built.
struct ClientOptions {
  // The bridge serves a gateway: agent requests and channels pass through.
  bool proxyMode = false;
  bool allowClientTrustForwarding = false;
  // Replace the host-key check and banner display of the launcher.
  ssh::HostKeyCallbackFunc hostKeyCallback;
  sshutils::BannerCallback bannerCallback;
};

class FakeClientDialer {
 public:
  virtual ~FakeClientDialer() = default;
  // After a dial that failed on an unmet access condition: holds the exit
  // until the user answers (for a run from a link), else returns at once.
  virtual errors::Status ConfirmToExit(const ctx::Context& c) = 0;
  // Connects to the target. The connection closes when c ends.
  virtual errors::Result<PeerConn> Dial(const ctx::Context& c) = 0;
  // Fires when the target client has ended; fired from the start when no
  // client was ever connected.
  virtual std::shared_ptr<const conc::Event> Done() const = 0;
  // Why the target client ended; nil for a plain end.
  virtual errors::Error Err() const = 0;
  // Asks the target for agent forwarding on its session channel when
  // want_agent_forward or the hop settings ask for it, and returns the
  // agent to serve the target's agent channels from (null when none).
  virtual errors::Result<std::shared_ptr<ssh::Keyring>> ForwardAgent(const ctx::Context& c,
                                                                     ssh::Channel& session,
                                                                     bool want_agent_forward) = 0;
  virtual errors::Result<ClientTrust> ForwardClientTrust(const ctx::Context& c) = 0;
  // Takes a "forwarded-streamlocal@openssh.com" offer of the target when it
  // is for the trust socket; true when taken.
  virtual errors::Result<bool> HandleForwardedLocalStream(
      const ctx::Context& c, const std::shared_ptr<ssh::NewChannel>& offer) = 0;
};

}  // namespace local::proxycommand
