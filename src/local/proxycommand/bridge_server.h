// The bridge's own record and steps (bridge.h is the interface): the
// lifecycle in bridge.cpp, the request service (early queue, session
// start, routing, global requests) in routing.cpp. Not for other packages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conc/group.h"
#include "conc/reserve.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/proxycommand/bridge.h"
#include "local/proxycommand/leg.h"
#include "local/proxycommand/stdio_conn.h"
#include "slog/slog.h"

namespace local::proxycommand::detail {

// One batch of a session's set-up requests.
struct SessionPreambleRequests {
  std::vector<ssh::Request> larvalRequests;
  std::optional<ssh::Request> sessionStartingRequest;
  bool wantAgentForward = false;
};

// "shell", "exec" and "subsystem", byte for byte.
bool IsSessionStartingRequest(std::string_view type);

class BridgeServer : public ProxyService {
 public:
  BridgeServer(const ctx::Context& c, slog::Logger l, BridgeSettings settings);
  ~BridgeServer() override;

  errors::Status ListenAndServe(std::shared_ptr<stream::ReadCloser> in,
                                std::shared_ptr<stream::WriteCloser> out) override;

 private:
  errors::Status dial();
  errors::Status listen(std::shared_ptr<stream::ReadCloser> in,
                        std::shared_ptr<stream::WriteCloser> out);
  errors::Status Serve();
  void close();
  void execTerminatorMode();

  // routing.cpp
  void serviceRequests();
  errors::Result<std::optional<SessionPreambleRequests>> filterSessionSetupRequests(Leg& session);
  errors::Status handleClientSession(std::shared_ptr<ssh::Channel> local, uint64_t globals_before);
  errors::Status runClientSession(ssh::Channel& local, const std::shared_ptr<Leg>& local_leg,
                                  uint64_t globals_before, std::shared_ptr<ssh::Channel>& target);
  void routeChannels(const PeerConn& from, bool from_target);
  void handleClientChannel(std::shared_ptr<ssh::NewChannel> offer);
  errors::Result<bool> handleClientStreamLocalChannel(
      const std::shared_ptr<ssh::NewChannel>& offer);
  void newProxyChannel(PeerConn dest, std::shared_ptr<ssh::NewChannel> offer);
  // A later session of the local ssh's: taken up to its command, then
  // opened on the target with its requests sent at once.
  void newSessionChannel(std::shared_ptr<ssh::NewChannel> offer);
  // The forwarded client trust's socket, set on a later session of the
  // target's ("env", wanting a reply); nullopt when there is none.
  std::optional<errors::Result<ssh::PendingReply>> startTrustEnv(ssh::Channel& session);
  // Waits for that request's answer and logs a refusal or failure.
  void checkTrustEnv(std::optional<errors::Result<ssh::PendingReply>> sent);
  // The target's side of a session the local ssh has open (local, its
  // type's data extra). The wait ends when the local ssh closes its side
  // first, or its connection ends: nobody waits for the session then, and
  // its task can end; a confirmation that comes later is answered with a
  // CLOSE by the connection. local_gone tells that end from a refusal or a
  // failure.
  errors::Result<std::shared_ptr<ssh::Channel>> openTargetSession(ssh::Channel& local,
                                                                  ssh::ByteView extra,
                                                                  bool& local_gone);
  // Every thread a channel's relay needs, secured before anything of the
  // channel but its open goes to the other side (the open too, for a
  // channel whose open acts there, such as a connection the target makes):
  // a session's command must not run on the target for a relay that then
  // cannot start. A session takes them once the target has confirmed it,
  // so that one the target keeps waiting holds none of them.
  errors::Result<conc::ReservedThreads> reserveRelay();
  void runProxyChannel(int64_t id, const std::string& type, std::shared_ptr<Leg> opened,
                       std::shared_ptr<Leg> accepted, conc::ReservedThreads& threads);
  // A session offer of the local ssh's that no thread can take: confirmed
  // and ended at once with the reason, which the local ssh shows only for
  // a session it has (for a refused open, a master tells its client
  // nothing).
  void refuseSessionOffer(ssh::NewChannel& offer, const errors::Error& err);
  // An offer of the local ssh's once the target's connection has ended:
  // refused; after a session offer the bridge ends without waiting for a
  // hang-up.
  void refuseAfterTargetEnded(ssh::NewChannel& offer);
  void newAgentForwardingChannel(std::shared_ptr<ssh::NewChannel> offer);
  void serviceGlobalRequests(PeerConn src, PeerConn dest);
  // Sends r on to dest; when it wants a reply, answers gives dest's answer
  // back to src once it comes.
  void proxyGlobalRequest(ssh::Client& src, ssh::Client& dest, const ssh::Request& r,
                          ssh::ReplyQueue& answers);
  // A task of the bridge's own (a request service, a routing loop): when
  // no thread can run it the bridge cannot serve, and ends with that
  // error (Serve returns it, for the local ssh's user to see).
  void go(std::function<void()> task);
  // The same, but for the end: fails when no thread can run task, and the
  // caller ends the bridge (endRefused) once it has said why.
  errors::Status startTask(std::function<void()> task);
  // Ends the bridge for a task of its own no thread could run: the first
  // such refusal is what Serve returns.
  void endRefused(const errors::Error& err);
  // A task that relays a channel (or sets one up): counted while it runs,
  // so that the bridge outlives it when the target's connection ends. Fails
  // when no thread could run it; the caller then fails that channel alone.
  errors::Status goChannel(std::function<void()> task);
  // goChannel for the task that takes offer: an offer no thread can take
  // is refused (resource shortage, with the reason).
  void goOffer(const std::shared_ptr<ssh::NewChannel>& offer, std::function<void()> task);
  // The target's connection has ended (either of its streams; the first
  // to see it calls): the local ssh's offers are refused from now on, what
  // the target's channels had received still goes to the local ssh, and
  // the bridge ends once every channel task has (or the bridge ends
  // otherwise: the local ssh went).
  void endAfterChannels();
  // The longest endAfterChannels then waits for a local ssh that has
  // closed its session to hang up; an offer of its ends the wait.
  static constexpr std::chrono::seconds kLocalHangUpWait{2};
  // The local ssh is an OpenSSH master: it opens sessions after its last
  // CLOSE and never hangs up on its own.
  bool localIsMaster() const;
  // The global requests of one side that have gone on to the other (sent,
  // answered here or dropped), in the order they came: a channel open, or a
  // session's starting request, goes on behind the global requests that
  // came before it, however the tasks run.
  struct GlobalsPassed {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t n = 0;
    bool ended = false;  // the side's requests have ended: nothing to wait for
  };
  GlobalsPassed& globalsFrom(const PeerConn& src);
  void passGlobal(const PeerConn& src, uint64_t index);
  // Waits until the first n global requests of src have gone on (or the
  // bridge ends).
  void awaitGlobals(const PeerConn& src, uint64_t n);
  // After a relay: waits until the local ssh has closed its channel too;
  // false when the bridge or the local connection ended first.
  bool awaitLocalClose(ssh::Channel& local);
  // Ends a local session the bridge has confirmed already when the target
  // refuses to open its own: the refusal reaches the local ssh as the
  // reason on standard error, as ssh itself reports a refused open, and
  // the session ends without a status (ssh exits 255).
  void refuseConfirmedSession(Leg& local, const errors::Error& refused);
  void warnTrust(const errors::Error& err);

  std::atomic<int64_t> channelID_{0};
  ctx::Context ctx_;
  ctx::CancelFunc cfunc_;
  // The first task of the bridge's own that no thread could run.
  std::mutex unstarted_mu_;
  errors::Error unstarted_;
  std::mutex channels_mu_;
  std::condition_variable channels_cv_;
  int channels_ = 0;  // channel tasks running
  // A session ended with the local ssh's CLOSE: once the target has gone
  // too, the local ssh is given a moment to hang up itself.
  std::atomic<bool> sessionClosed_{false};
  // The target's connection has ended.
  std::atomic<bool> targetEnded_{false};
  // The local ssh opened a session after that (guarded by channels_mu_):
  // it is not hanging up.
  bool sessionOfferedAfterTargetEnded_ = false;
  // The local ssh said it opens no further session
  // ("no-more-sessions@openssh.com"): later session offers are refused.
  std::atomic<bool> noMoreSessions_{false};
  GlobalsPassed globalsFromLocal_, globalsFromTarget_;
  conc::Group wg_;
  slog::Logger l_;
  std::shared_ptr<RequestObserver> requestObserver_;
  std::string clientHostname_;
  std::string clientUsername_;
  std::shared_ptr<FakeClientDialer> fakeClient_;
  PeerConn clientConn_;
  PeerConn serverConn_;
  std::shared_ptr<FakeConn> fakeConn_;

  std::mutex fwd_mu_;  // guards the two set by the session task
  std::shared_ptr<ssh::Keyring> forwardedAgent_;
  std::string forwardedClientTrustSocket_;

  bool bridgeV3_ = false;
  bool gatewayMode_ = false;
  bool terminatorMode_ = false;
  ctx::Duration cleanupDelay_{};
  ctx::Duration sshConnectionFailedProcessTimeout_{};

  // Not counted in wg_: it ends with the context and is joined by close.
  std::thread stdioWatcher_;
};

}  // namespace local::proxycommand::detail
