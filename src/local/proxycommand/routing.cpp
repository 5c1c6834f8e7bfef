// The bridge's request service: the early queue that waits for the local
// ssh's session channel, the session start on the target, and the routing
// of every later channel and global request between the two connections.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "clienttrustforwarding/client/client.h"
#include "conc/thread.h"
#include "local/proxycommand/bridge_agent.h"
#include "local/proxycommand/bridge_server.h"
#include "local/proxycommand/proxied_channel.h"
#include "local/proxycommand/proxy2.h"
#include "logfields/logfields.h"
#include "ssh/connection_msgs.h"
#include "ssh/wire.h"
#include "terminal/writer.h"
#include "text/text.h"

namespace local::proxycommand::detail {

namespace {

constexpr char kSessionType[] = "session";
constexpr char kAgentRequest[] = "auth-agent-req@openssh.com";
constexpr char kAgentChannel[] = "auth-agent@openssh.com";
constexpr char kHostKeysAnnouncement[] = "hostkeys-00@openssh.com";
constexpr char kNoMoreSessions[] = "no-more-sessions@openssh.com";
constexpr char kStreamLocalChannel[] = "forwarded-streamlocal@openssh.com";
namespace ctf = clienttrustforwarding::client;

bool EnvSet(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr && *v != '\0';
}

// The refusal of an offer whose destination failed: the destination's own
// reason and message when it refused, else "connect failed" and the error.
std::pair<uint32_t, std::string> RefusalOf(const errors::Error& err) {
  if (auto why = errors::As<ssh::OpenError>(err)) return {why->Reason, why->Message};
  return {ssh::kOpenConnectFailed, err.Message()};
}

// The refusal of a channel that no thread can be had for.
errors::Error ShortOfThreads(const errors::Error& err) {
  return errors::Make(ssh::OpenError{ssh::kOpenResourceShortage, err.Message()});
}

}  // namespace

void BridgeServer::warnTrust(const errors::Error& err) {
  // The reason may hold the service's texts: escaped, unlike the cursor
  // return of our own that follows.
  (void)terminal::Stderr().Printf(
      "WARNING: Error forwarding client trust, proceeding anyway: '%s'\n\x1b[1000D", err.Message());
}

void BridgeServer::serviceRequests() {
  if (terminatorMode_) {
    execTerminatorMode();
    return;
  }
  ssh::Connection& local = serverConn_->Conn();
  std::vector<std::shared_ptr<ssh::NewChannel>> held;
  held.reserve(4);
  std::shared_ptr<ssh::Channel> session;
  uint64_t session_globals = 0;
  if (EnvSet(kSequelProEnv)) {
    l_.Debug("Detected SequelPro via env:SP_PASSWORD_METHOD, starting bridge processing");
  } else if (EnvSet(kSkipQueueEnv)) {
    l_.Debug("Detected env:VDK_SKIP_BRIDGE_QUEUE, starting bridge processing");
  } else {
    while (true) {
      auto [round, release] = ctx::WithTimeout(ctx_, kSessionQueueWait);
      auto nc = local.AcceptChannel(round);
      release();
      if (!nc) {
        if (ctx_.Done()) {
          l_.Debug("bridge: Context is done, shutting down.");
          return;
        }
        if (errors::Is(nc.error(), ctx::DeadlineExceeded())) {
          l_.Debug("Leaving client queue due to timeout");
        } else if (errors::Is(nc.error(), conc::ErrThreadNotStarted())) {
          // The wait's deadline had no thread to keep it: the bridge cannot
          // tell a session that comes late from none, and ends saying why.
          endRefused(errors::Errorf("waiting for the session: %w", nc.error()));
        } else {
          cfunc_();
        }
        break;
      }
      auto offer = std::make_shared<ssh::NewChannel>(std::move(*nc));
      if (offer->Type() != kSessionType) {
        l_.Debug("Queueing channel request", slog::String("channel", offer->Type()));
        held.push_back(std::move(offer));
        continue;
      }
      // A failure here ends the request service; the bridge must not then
      // wait for a session that will never come.
      auto observed = requestObserver_->NewChannel(offer->Type(), offer->ExtraData());
      if (!observed.Err.IsNil()) {
        l_.Error("Unable to log client session request", logfields::Error(observed.Err),
                 slog::String("type", offer->Type()));
        cfunc_();
        return;
      }
      if (auto s = observed.Reply->Accept(1); !s) {
        l_.Error("Unable to log client session request accept", logfields::Error(s.error()),
                 slog::String("type", offer->Type()));
        cfunc_();
        return;
      }
      auto ch = offer->Accept(ctx_, {}, ssh::ChannelRequests::kRead, ssh::PeerClose::kByOwner);
      if (!ch) {
        l_.Error("Error accepting channel request", logfields::Error(ch.error()),
                 slog::String("type", offer->Type()));
        cfunc_();
        return;
      }
      session = std::move(*ch);
      session_globals = offer->GlobalsBefore();
      break;
    }
  }
  PeerConn target = clientConn_, localConn = serverConn_;
  // The bridge's own tasks before the session's: a refusal among them ends
  // the bridge, and so must come before anything of the session goes to
  // the target, where its command would run for a session then cut off.
  errors::Status served;
  {
    conc::ThreadRole role(kServerThreads);
    served = startTask([this, target, localConn] { serviceGlobalRequests(target, localConn); });
    if (served)
      served = startTask([this, target, localConn] { serviceGlobalRequests(localConn, target); });
    if (served) served = startTask([this, target] { routeChannels(target, true); });
  }
  if (!served) {
    if (session) {
      // Confirmed already: told why before the bridge ends under it.
      refuseConfirmedSession(*NewSSHLeg(session), ShortOfThreads(served.error()));
      awaitLocalClose(*session);
    }
    endRefused(served.error());
    return;
  }
  if (session) {
    conc::ThreadRole role(kSessionThreads);
    auto started = goChannel(
        [this, session, session_globals] { (void)handleClientSession(session, session_globals); });
    if (!started) {
      // Confirmed already: closed with the reason a later session's open
      // would be refused with.
      l_.Error("Closed a session that no thread can relay", logfields::Error(started.error()));
      refuseConfirmedSession(*NewSSHLeg(session), ShortOfThreads(started.error()));
    }
  }
  for (auto& offer : held) {
    l_.Debug("opening queued channel", slog::String("channel", offer->Type()));
    goOffer(offer, [this, target, offer] { newProxyChannel(target, offer); });
  }
  held.clear();
  routeChannels(localConn, false);
}

// One half of the routing loop: the offers of one side until its stream or
// the bridge ends. The local ssh's end ends the bridge; the target's lets
// the channels pass on what they hold first.
void BridgeServer::routeChannels(const PeerConn& from, bool from_target) {
  while (true) {
    auto nc = from->Conn().AcceptChannel(ctx_);
    if (!nc) {
      if (ctx_.Done()) {
        l_.Debug("bridge: Context is done, shutting down.");
      } else if (from_target) {
        endAfterChannels();
      } else {
        cfunc_();
      }
      return;
    }
    auto offer = std::make_shared<ssh::NewChannel>(std::move(*nc));
    l_.Debug("Received channel request", slog::String("channel", offer->Type()));
    if (from_target) {
      handleClientChannel(std::move(offer));
    } else if (targetEnded_) {
      refuseAfterTargetEnded(*offer);
    } else {
      if (offer->Type() == kSessionType && noMoreSessions_) {
        // As sshd refuses it: the local ssh promised no further session.
        l_.Debug("Refused a session after no-more-sessions");
        (void)offer->Reject(ctx_, ssh::kOpenAdministrativelyProhibited, "no more sessions allowed");
        continue;
      }
      if (offer->Type() == kSessionType) {
        conc::ThreadRole role(kSessionThreads);
        if (auto started = goChannel([this, offer] { newSessionChannel(offer); }); !started)
          refuseSessionOffer(*offer, started.error());
        continue;
      }
      PeerConn dest = clientConn_;
      goOffer(offer, [this, dest, offer] { newProxyChannel(dest, offer); });
    }
  }
}

void BridgeServer::refuseAfterTargetEnded(ssh::NewChannel& offer) {
  l_.Debug("Refused a channel after the target's connection ended",
           slog::String("type", offer.Type()));
  (void)offer.Reject(ctx_, ssh::kOpenConnectFailed, ssh::ErrConnectionClosed().Message());
  // A new session is what a master opens after its last CLOSE; a lone ssh
  // (which promised no more) may still forward a connection as it ends.
  if (offer.Type() != kSessionType) return;
  {
    std::lock_guard lock(channels_mu_);
    sessionOfferedAfterTargetEnded_ = true;
  }
  channels_cv_.notify_all();
}

void BridgeServer::refuseSessionOffer(ssh::NewChannel& offer, const errors::Error& err) {
  l_.Error("Closed a session that no thread can relay", logfields::Error(err));
  auto ch = offer.Accept(ctx_, {}, ssh::ChannelRequests::kRead, ssh::PeerClose::kByOwner);
  if (!ch) {
    l_.Error("Channel Accept failed", slog::String("type", offer.Type()),
             logfields::Error(ch.error()));
    return;
  }
  refuseConfirmedSession(*NewSSHLeg(*ch), ShortOfThreads(err));
}

errors::Result<std::shared_ptr<ssh::Channel>> BridgeServer::openTargetSession(ssh::Channel& local,
                                                                              ssh::ByteView extra,
                                                                              bool& local_gone) {
  auto [until_local_closes, release] = local.UntilPeerCloses(ctx_);
  auto opened = clientConn_->OpenChannel(until_local_closes, kSessionType, extra,
                                         ssh::ChannelRequests::kRead, ssh::PeerClose::kByOwner);
  local_gone = !opened && until_local_closes.Done() && !ctx_.Done();
  release();
  return opened;
}

errors::Result<conc::ReservedThreads> BridgeServer::reserveRelay() {
  conc::ThreadRole role(kRelayThreads);
  auto threads =
      conc::ReservedThreads::Reserve(bridgeV3_ ? Proxy2::kThreads : ProxiedChannel::kThreads);
  if (!threads) return errors::Fail(errors::Errorf("starting a relay: %w", threads.error()));
  return threads;
}

std::optional<errors::Result<ssh::PendingReply>> BridgeServer::startTrustEnv(
    ssh::Channel& session) {
  std::string trust_socket;
  {
    std::lock_guard lock(fwd_mu_);
    trust_socket = forwardedClientTrustSocket_;
  }
  if (trust_socket.empty()) return std::nullopt;
  const ssh::EnvRequest env{std::string(ctf::kAuthSockEnv), trust_socket};
  return session.StartRequest(ctx_, ssh::kRequestEnv, true, env.Marshal());
}

void BridgeServer::checkTrustEnv(std::optional<errors::Result<ssh::PendingReply>> sent) {
  if (!sent) return;
  errors::Result<ssh::GlobalReply> answer =
      *sent ? (*sent)->Wait(ctx_) : errors::Result<ssh::GlobalReply>(errors::Fail(sent->error()));
  if (!answer || !answer->OK)
    l_.Error("Client Trust Forwarding: Could not set env var",
             logfields::Error(answer ? errors::New("env request refused") : answer.error()));
}

void BridgeServer::newSessionChannel(std::shared_ptr<ssh::NewChannel> offer) {
  const std::string type = offer->Type();
  auto observed = requestObserver_->NewChannel(type, offer->ExtraData());
  if (!observed.Err.IsNil()) {
    l_.Error("Unable to log channel request", logfields::Error(observed.Err),
             slog::String("type", type));
    (void)offer->Reject(ctx_, ssh::kOpenConnectFailed, observed.Err.Message());
    return;
  }
  int64_t id = ++channelID_;
  if (auto s = observed.Reply->Accept(id); !s) {
    l_.Error("Unable to log channel request accept", slog::Int64("channelID", id),
             logfields::Error(s.error()));
    (void)offer->Reject(ctx_, ssh::kOpenConnectFailed, s.error().Message());
    return;
  }
  // Taken here up to its command before the target's session is opened, as
  // the first session is: a target that ends a session still without its
  // command when another command ends (dropbear does) then has it only for
  // the bridge's own turnaround, not for the local ssh's round trip too.
  auto in = offer->Accept(ctx_, {}, ssh::ChannelRequests::kRead, ssh::PeerClose::kByOwner);
  if (!in) {
    l_.Error("Channel Accept failed", slog::String("type", type), logfields::Error(in.error()),
             slog::Int64("channelId", id));
    return;
  }
  auto local_leg = NewSSHLeg(*in);
  // Up to the command, or up to the first request that wants a reply (a
  // client may wait for that answer before it sends more) and then those
  // already waiting behind it; the rest goes on through the relay.
  std::vector<ssh::Request> held;
  bool started = false, answer_owed = false;
  while (!started && !answer_owed) {
    auto r = local_leg->NextRequest(ctx_);
    if (!r) {
      // The local ssh closed it before its command: nothing to open.
      (void)local_leg->Close();
      awaitLocalClose(**in);
      return;
    }
    started = IsSessionStartingRequest(r->Type);
    answer_owed = r->WantReply;
    held.push_back(std::move(*r));
  }
  while (!started) {
    auto r = local_leg->TryNextRequest();
    if (!r) break;
    started = IsSessionStartingRequest(r->Type);
    held.push_back(std::move(*r));
  }
  auto requester = ProxiedChannel::NewRequester(ctx_, requestObserver_);
  awaitGlobals(serverConn_, offer->GlobalsBefore());
  // A remote forward asked for before the command is in place when it runs.
  awaitGlobals(serverConn_, held.back().GlobalsBefore);
  bool local_gone = false;
  auto opened = openTargetSession(**in, offer->ExtraData(), local_gone);
  if (!opened) {
    if (local_gone) {
      l_.Debug("The local ssh closed a session before the target opened it",
               slog::Int64("channelId", id));
      (void)local_leg->Close();
    } else {
      l_.Error("OpenChannel on Client failed, closing the session", slog::String("type", type),
               logfields::Error(opened.error()), slog::Int64("channelId", id));
      refuseConfirmedSession(*local_leg, opened.error());
    }
    awaitLocalClose(**in);
    return;
  }
  std::shared_ptr<ssh::Channel> out = *opened;
  // Nothing of the session but its open goes to the target before its relay
  // is sure to run: the command would run there for a session then cut off.
  auto threads = reserveRelay();
  if (!threads) {
    l_.Error("Closed a session that no thread can relay", slog::Int64("channelId", id),
             logfields::Error(threads.error()));
    (void)out->Close(ctx_);
    refuseConfirmedSession(*local_leg, ShortOfThreads(threads.error()));
    awaitLocalClose(**in);
    return;
  }
  // Its answer is waited for only once the held requests are out.
  auto trust_env = startTrustEnv(*out);
  auto target_leg = NewSSHLeg(out);
  // All at once from here (nothing is queued on the local side yet), each
  // answer given back in its turn as the target gives it.
  for (const ssh::Request& r : held) requester->SendRequest(*target_leg, r, *local_leg, true);
  checkTrustEnv(std::move(trust_env));
  l_.Debug("Channel Accepted", slog::String("type", type), slog::Int64("channelId", id));
  runProxyChannel(id, type, target_leg, local_leg, *threads);
  if (awaitLocalClose(**in)) sessionClosed_ = true;
}

errors::Result<std::optional<SessionPreambleRequests>> BridgeServer::filterSessionSetupRequests(
    Leg& session) {
  SessionPreambleRequests batch;
  batch.larvalRequests.reserve(4);
  while (true) {
    auto r = session.NextRequest(ctx_);
    if (!r) {
      if (errors::Is(r.error(), ErrRequestsClosed()))
        return std::optional<SessionPreambleRequests>();
      return errors::Fail(r.error());
    }
    l_.Debug("Session Request", slog::String("request-type", r->Type));
    if (IsSessionStartingRequest(r->Type)) {
      l_.Debug("Session starting request", slog::String("request-type", r->Type));
      batch.sessionStartingRequest = std::move(*r);
      return std::optional(std::move(batch));
    }
    if (r->Type == kAgentRequest && !gatewayMode_) {
      // Never forwarded as such: the session start decides on the agent.
      l_.Debug("Saw auth-agent forwarding request");
      auto observed = requestObserver_->GlobalRequest(*r);
      if (!observed.Err.IsNil()) return errors::Fail(observed.Err);
      batch.wantAgentForward = true;
      if (auto s = observed.Reply(false, {}); !s) return errors::Fail(s.error());
      // In its turn, behind the answers still owed to requests before it.
      if (r->WantReply) {
        session.Answers().Push(
            [&session, place = PlaceOf(*r)]() -> errors::Result<ssh::PendingReply> {
              session.Passed(place);
              return ssh::PendingReply();
            },
            [this, &session](const auto&) {
              if (auto s = session.Reply(false); !s)
                l_.Warn("Error replying to client's auth agent request, continuing",
                        logfields::Error(s.error()));
            });
      } else {
        PassInTurn(session, *r);
      }
      continue;
    }
    bool want = r->WantReply;
    batch.larvalRequests.push_back(std::move(*r));
    if (want) {
      l_.Debug("Queueing larval-stage request and replying",
               slog::String("request-type", batch.larvalRequests.back().Type));
      return std::optional(std::move(batch));
    }
    l_.Debug("Queueing larval-stage request",
             slog::String("request-type", batch.larvalRequests.back().Type));
  }
}

errors::Status BridgeServer::handleClientSession(std::shared_ptr<ssh::Channel> local,
                                                 uint64_t globals_before) {
  auto local_leg = NewSSHLeg(local);
  std::shared_ptr<ssh::Channel> target;
  auto s = runClientSession(*local, local_leg, globals_before, target);
  if (!s) {
    // A session that cannot start leaves neither side waiting on it.
    (void)local_leg->Close();
    if (target) (void)target->Close(ctx_);
  }
  if (awaitLocalClose(*local)) sessionClosed_ = true;
  return s;
}

void BridgeServer::refuseConfirmedSession(Leg& local, const errors::Error& refused) {
  auto [reason, message] = RefusalOf(refused);
  const std::string line =
      "channel open failed: " + ssh::OpenFailureText(reason) + ": " + message + "\r\n";
  (void)local.WriteExtended(std::span<const char>(line.data(), line.size()));
  (void)local.Close();
}

bool BridgeServer::awaitLocalClose(ssh::Channel& local) {
  // ssh answers our close once it has written out what the channel gave
  // it; until then the bridge must not end under it. Bounded by the local
  // connection's end.
  return local.WaitClosed(ctx_).has_value();
}

errors::Status BridgeServer::runClientSession(ssh::Channel& local,
                                              const std::shared_ptr<Leg>& local_leg,
                                              uint64_t globals_before,
                                              std::shared_ptr<ssh::Channel>& target) {
  auto first = filterSessionSetupRequests(*local_leg);
  if (!first) return errors::Fail(first.error());
  if (!*first) {
    (void)local_leg->Close();
    return {};
  }
  // Opened behind the global requests the local ssh sent before its own.
  awaitGlobals(serverConn_, globals_before);
  bool local_gone = false;
  auto opened = openTargetSession(local, {}, local_gone);
  if (!opened) {
    if (!local_gone) refuseConfirmedSession(*local_leg, opened.error());
    return errors::Fail(opened.error());
  }
  target = *opened;
  // As for a later session: the relay's threads before anything but the
  // open goes to the target.
  auto threads = reserveRelay();
  if (!threads) {
    l_.Error("Closed a session that no thread can relay", logfields::Error(threads.error()));
    refuseConfirmedSession(*local_leg, ShortOfThreads(threads.error()));
    return errors::Fail(threads.error());
  }
  auto target_leg = NewSSHLeg(target);

  auto trust = fakeClient_->ForwardClientTrust(ctx_);
  types::RequestCallback trust_step;
  if (!trust) {
    warnTrust(trust.error());
  } else {
    trust_step = trust->Callback;
    std::lock_guard lock(fwd_mu_);
    forwardedClientTrustSocket_ = trust->SocketPath;
  }
  if (trust && !trust->SocketPath.empty())
    l_.Debug("Forwarding client trust", slog::String("socket", trust->SocketPath));

  auto requester = ProxiedChannel::NewRequester(ctx_, requestObserver_);
  auto forward = [&](const SessionPreambleRequests& batch) {
    for (const ssh::Request& r : batch.larvalRequests)
      requester->SendRequest(*target_leg, r, *local_leg);
    // Out before what the bridge sends on the session itself (the trust,
    // agent forwarding), in the order the local ssh meant.
    local_leg->Answers().WaitSent();
  };
  forward(**first);
  if (trust_step) {
    if (auto t = trust_step(clientConn_, *target); !t) warnTrust(t.error());
  }
  bool want_agent = (*first)->wantAgentForward;
  std::optional<ssh::Request> starting = std::move((*first)->sessionStartingRequest);
  while (!starting) {
    auto batch = filterSessionSetupRequests(*local_leg);
    if (!batch) return errors::Fail(batch.error());
    if (!*batch) {
      (void)local_leg->Close();
      (void)target->Close(ctx_);
      return {};
    }
    want_agent = want_agent || (*batch)->wantAgentForward;
    forward(**batch);
    starting = std::move((*batch)->sessionStartingRequest);
  }
  auto agent = fakeClient_->ForwardAgent(ctx_, *target, want_agent);
  if (!agent) return errors::Fail(agent.error());
  {
    std::lock_guard lock(fwd_mu_);
    forwardedAgent_ = *agent;
  }
  // A remote forward asked for before the command starts is in place when
  // it runs, as it is without the bridge (sshd takes them in order).
  awaitGlobals(serverConn_, starting->GlobalsBefore);
  requester->SendRequest(*target_leg, *starting, *local_leg);
  int64_t id = ++channelID_;
  runProxyChannel(id, kSessionType, target_leg, local_leg, *threads);
  return {};
}

void BridgeServer::handleClientChannel(std::shared_ptr<ssh::NewChannel> offer) {
  if (!gatewayMode_ && offer->Type() == kAgentChannel) {
    l_.Debug("Agent channel open received", slog::String("channel", offer->Type()));
    goOffer(offer, [this, offer] { newAgentForwardingChannel(offer); });
    return;
  }
  if (offer->Type() == kStreamLocalChannel) {
    auto taken = handleClientStreamLocalChannel(offer);
    if (taken && *taken) return;
    l_.Warn("Error handling channel request",
            logfields::Error(taken ? errors::Error() : taken.error()),
            slog::String("type", offer->Type()));
  }
  PeerConn dest = serverConn_;
  goOffer(offer, [this, dest, offer] { newProxyChannel(dest, offer); });
}

errors::Result<bool> BridgeServer::handleClientStreamLocalChannel(
    const std::shared_ptr<ssh::NewChannel>& offer) {
  auto observed = requestObserver_->NewChannel(offer->Type(), offer->ExtraData());
  if (!observed.Err.IsNil()) return errors::Fail(observed.Err);
  return fakeClient_->HandleForwardedLocalStream(ctx_, offer);
}

void BridgeServer::newProxyChannel(PeerConn dest, std::shared_ptr<ssh::NewChannel> offer) {
  const std::string type = offer->Type();
  auto observed = requestObserver_->NewChannel(type, offer->ExtraData());
  if (!observed.Err.IsNil()) {
    l_.Error("Unable to log channel request", logfields::Error(observed.Err),
             slog::String("type", type));
    // Refused rather than left waiting: the asking side would hang on it.
    (void)offer->Reject(ctx_, ssh::kOpenConnectFailed, observed.Err.Message());
    return;
  }
  int64_t id = ++channelID_;
  l_.Debug("Proxying Channel Request", slog::String("type", type), slog::Int64("channelId", id));
  // Refused, not opened and then cut off, when its relay cannot run.
  auto threads = reserveRelay();
  if (!threads) {
    l_.Error("Refused a channel that no thread can relay", slog::String("type", type),
             slog::Int64("channelId", id), logfields::Error(threads.error()));
    const std::string why = threads.error().Message();
    if (auto s = observed.Reply->Reject(ssh::kOpenResourceShortage, why); !s)
      l_.Error("Unable to log channel request reject", slog::Int64("channelID", id),
               logfields::Error(s.error()));
    (void)offer->Reject(ctx_, ssh::kOpenResourceShortage, why);
    return;
  }
  // Opened behind the global requests its side sent before it.
  awaitGlobals(dest == clientConn_ ? serverConn_ : clientConn_, offer->GlobalsBefore());
  auto opened = dest->OpenChannel(ctx_, type, offer->ExtraData(), ssh::ChannelRequests::kRead,
                                  ssh::PeerClose::kByOwner);
  if (!opened) {
    l_.Error("OpenChannel on Client failed, rejecting open", slog::String("type", type),
             logfields::Error(opened.error()), slog::Int64("channelId", id));
    auto [reason, message] = RefusalOf(opened.error());
    if (auto s = observed.Reply->Reject(reason, message); !s) {
      l_.Error("Unable to log channel request reject", slog::Int64("channelID", id),
               logfields::Error(s.error()));
      (void)offer->Reject(ctx_, ssh::kOpenConnectFailed, s.error().Message());
      return;
    }
    if (auto s = offer->Reject(ctx_, reason, message); !s)
      l_.Error("Reject message failed", slog::Int64("channelID", id), logfields::Error(s.error()));
    return;
  }
  std::shared_ptr<ssh::Channel> out = *opened;
  if (type == kSessionType) checkTrustEnv(startTrustEnv(*out));
  if (auto s = observed.Reply->Accept(id); !s) {
    l_.Error("Unable to log channel request accept", slog::Int64("channelID", id),
             logfields::Error(s.error()));
    (void)out->Close(ctx_);
    (void)offer->Reject(ctx_, ssh::kOpenConnectFailed, s.error().Message());
    return;
  }
  auto in = offer->Accept(ctx_, out->ConfirmationData(), ssh::ChannelRequests::kRead,
                          ssh::PeerClose::kByOwner);
  if (!in) {
    l_.Error("Channel Accept failed", slog::String("type", type), logfields::Error(in.error()),
             slog::Int64("channelId", id));
    (void)out->Close(ctx_);
    return;
  }
  l_.Debug("Channel Accepted", slog::String("type", type), slog::Int64("channelId", id));
  runProxyChannel(id, type, NewSSHLeg(out), NewSSHLeg(*in), *threads);
  awaitLocalClose(dest == serverConn_ ? *out : **in);
}

void BridgeServer::runProxyChannel(int64_t id, const std::string& type, std::shared_ptr<Leg> opened,
                                   std::shared_ptr<Leg> accepted, conc::ReservedThreads& threads) {
  l_.Debug("Opening Channel", slog::Int64("channelId", id), slog::String("type", type));
  errors::Status s;
  if (bridgeV3_) {
    s = Proxy2(type, id, ctx_, std::move(opened), std::move(accepted), requestObserver_)
            .Run(threads);
  } else {
    s = ProxiedChannel(id, ctx_, std::move(opened), std::move(accepted), type, requestObserver_)
            .Run(threads);
  }
  if (!s && !errors::Is(s.error(), stream::ErrEOF())) {
    l_.Error("Proxying channel failed", slog::Int64("channelId", id), slog::String("type", type),
             logfields::Error(s.error()));
  } else {
    l_.Debug("Channel Closed", slog::Int64("channelId", id), slog::String("type", type));
  }
}

void BridgeServer::newAgentForwardingChannel(std::shared_ptr<ssh::NewChannel> offer) {
  const std::string type = offer->Type();
  auto observed = requestObserver_->NewChannel(type, offer->ExtraData());
  if (!observed.Err.IsNil()) {
    l_.Error("Logging channel request failed", slog::String("type", type),
             logfields::Error(observed.Err));
    (void)offer->Reject(ctx_, ssh::kOpenConnectFailed, observed.Err.Message());
    return;
  }
  std::shared_ptr<ssh::Keyring> agent;
  {
    std::lock_guard lock(fwd_mu_);
    agent = forwardedAgent_;
  }
  if (!agent) {
    l_.Debug("SSH Agent Channel Denied, no agent available", slog::String("type", type));
    if (auto s = observed.Reply->Reject(ssh::kOpenConnectFailed, kAgentDeniedMessage); !s) {
      l_.Error("Logging channel reject failed", slog::String("type", type),
               logfields::Error(s.error()));
    }
    if (auto s = offer->Reject(ctx_, ssh::kOpenConnectFailed, kAgentDeniedMessage); !s)
      l_.Error("Channel reject failed", slog::String("type", type), logfields::Error(s.error()));
    return;
  }
  int64_t id = ++channelID_;
  if (auto s = observed.Reply->Accept(id); !s) {
    l_.Error("Logging Channel Accept failed", slog::String("type", type),
             logfields::Error(s.error()), slog::Int64("channelId", id));
    (void)offer->Reject(ctx_, ssh::kOpenConnectFailed, s.error().Message());
    return;
  }
  auto ch = offer->Accept(ctx_, {}, ssh::ChannelRequests::kRead, ssh::PeerClose::kByOwner);
  if (!ch) {
    l_.Error("Channel Accept failed", slog::String("type", type), logfields::Error(ch.error()),
             slog::Int64("channelId", id));
    return;
  }
  l_.Debug("SSH Agent Channel Accepted", slog::String("type", type), slog::Int64("channelId", id));
  auto s = BridgeAgent(id, ctx_, NewSSHLeg(*ch), agent, requestObserver_).Run();
  if (!s && !errors::Is(s.error(), stream::ErrEOF())) {
    l_.Error("Bridging Agent channel failed", slog::Int64("channelId", id),
             slog::String("type", type), logfields::Error(s.error()));
  } else {
    l_.Debug("Channel Closed", slog::Int64("channelId", id), slog::String("type", type));
  }
}

void BridgeServer::serviceGlobalRequests(PeerConn src, PeerConn dest) {
  // The answers owed to src, given in order as dest gives them: src's next
  // request is taken meanwhile, so that reading one side never waits on
  // the other. Closed (each answer given) before the task ends.
  ssh::ReplyQueue answers(ctx_, src->Conn().Budget());
  // Every answer given (the gives use src and dest) before the task ends;
  // then nothing of src's waits to go on.
  struct Drained {
    ssh::ReplyQueue& q;
    GlobalsPassed& passed;
    ~Drained() {
      q.Close();
      std::lock_guard lock(passed.mu);
      passed.ended = true;
      passed.cv.notify_all();
    }
  } drained{answers, globalsFrom(src)};
  // A request the bridge answers itself still passes in its turn, so that
  // the opens behind it go on, and its answer goes out in its turn.
  auto answerHere = [&](const ssh::Request& r, bool ok) {
    auto pass = [this, src, index = r.Index]() -> errors::Result<ssh::PendingReply> {
      passGlobal(src, index);
      return ssh::PendingReply();
    };
    answers.Push(
        std::move(pass),
        !r.WantReply ? ssh::ReplyQueue::Give()
                     : [this, src, ok](const auto&) { (void)src->Conn().ReplyGlobal(ctx_, ok); },
        r.Payload.size());
  };
  while (true) {
    auto r = src->Conn().NextGlobalRequest(ctx_);
    if (!r) {
      if (ctx_.Done()) {
        l_.Debug("global requests: Context is done, shutting down.");
      } else if (src == clientConn_) {
        endAfterChannels();
      } else {
        cfunc_();
      }
      return;
    }
    // The target announces its host keys to its client, the bridge; relayed,
    // the local ssh would check them against the bridge's own key and warn
    // of a bad signature.
    if (src == clientConn_ && r->Type == kHostKeysAnnouncement) {
      l_.Debug("Dropped the target's host key announcement", slog::String("type", r->Type));
      answerHere(*r, false);
      continue;
    }
    // The local ssh gives up further sessions once it has asked for the
    // one it wants. The bridge keeps that promise itself: relayed, it could
    // reach the target before the bridge has opened the session it carries
    // there, which the target would then refuse.
    if (src == serverConn_ && r->Type == kNoMoreSessions) {
      l_.Debug("Took no-more-sessions for the local ssh's side");
      noMoreSessions_ = true;
      answerHere(*r, true);
      continue;
    }
    proxyGlobalRequest(*src, *dest, *r, answers);
  }
}

BridgeServer::GlobalsPassed& BridgeServer::globalsFrom(const PeerConn& src) {
  return src == clientConn_ ? globalsFromTarget_ : globalsFromLocal_;
}

void BridgeServer::passGlobal(const PeerConn& src, uint64_t index) {
  GlobalsPassed& g = globalsFrom(src);
  std::lock_guard lock(g.mu);
  if (index <= g.n) return;
  g.n = index;
  g.cv.notify_all();
}

void BridgeServer::awaitGlobals(const PeerConn& src, uint64_t n) {
  GlobalsPassed& g = globalsFrom(src);
  std::unique_lock lock(g.mu);
  // The bridge's end is looked at now and then: it has no hold on g.mu.
  while (g.n < n && !g.ended && !ctx_.Done()) g.cv.wait_for(lock, std::chrono::milliseconds(100));
}

void BridgeServer::proxyGlobalRequest(ssh::Client& src, ssh::Client& dest, const ssh::Request& r,
                                      ssh::ReplyQueue& answers) {
  l_.Debug("Received Request", slog::String("type", r.Type), slog::Bool("wantReply", r.WantReply));
  auto observed = requestObserver_->GlobalRequest(r);
  if (!observed.Err.IsNil())
    l_.Error("Logging request Failed", slog::String("type", r.Type),
             logfields::Error(observed.Err));
  // Sent in its turn by the queue's sender, never here: a destination
  // that does not read holds up no request of src's behind this one.
  const size_t bytes = r.Type.size() + r.Payload.size();
  auto send = [this, &src, &dest, index = r.Index, type = r.Type, want = r.WantReply,
               payload = r.Payload]() -> errors::Result<ssh::PendingReply> {
    auto pending = dest.Conn().StartGlobalRequest(ctx_, type, want, payload);
    passGlobal(&src == clientConn_.get() ? clientConn_ : serverConn_, index);
    if (!pending && !want)
      l_.Error("Request Failed", slog::String("type", type), logfields::Error(pending.error()));
    return pending;
  };
  if (!r.WantReply) {
    answers.Push(std::move(send), nullptr, bytes);
    return;
  }
  answers.Push(
      std::move(send),
      [this, &src, type = r.Type,
       record = std::move(observed.Reply)](const errors::Result<ssh::GlobalReply>& reply) {
        if (!reply) {
          l_.Error("Request Failed", slog::String("type", type), logfields::Error(reply.error()));
          if (auto s = record(false, {}); !s)
            l_.Error("Failed to record reply after error proxying global request",
                     logfields::Error(s.error()), slog::String("type", type),
                     slog::Bool("reply", false));
          if (auto s = src.Conn().ReplyGlobal(ctx_, false); !s)
            l_.Error("Error replying to client after error proxying global request",
                     logfields::Error(s.error()), slog::String("type", type),
                     slog::Bool("reply", false));
          return;
        }
        if (auto s = record(reply->OK, reply->Payload); !s)
          l_.Error("Logging response Failed", slog::String("type", type),
                   logfields::Error(s.error()));
        if (auto s = src.Conn().ReplyGlobal(ctx_, reply->OK, reply->Payload); !s)
          l_.Error("Response Failed", slog::String("type", type), logfields::Error(s.error()));
      },
      bytes);
}

}  // namespace local::proxycommand::detail
