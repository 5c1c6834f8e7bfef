#include "local/proxycommand/proxied_channel.h"

#include <optional>
#include <set>
#include <thread>

#include "logfields/logfields.h"
#include "slog/slog.h"
#include "utils/utils.h"

namespace local::proxycommand {

namespace {

constexpr std::string_view kExitStatus = "exit-status";

// A leg as the copier sees it: its EOF, once sent, lets on the requests
// that came after the EOF of the other leg, whose data it carries. The
// accepted leg's EOF also waits until the standard error copied into it is
// through, since EOF ends extended data too.
class CopierSide : public stream::ReadWriteCloser, public stream::WriteHalfCloser {
 public:
  CopierSide(std::shared_ptr<Leg> leg, Leg& source, std::optional<ctx::Context> stderr_done)
      : leg_(std::move(leg)), source_(source), stderr_done_(std::move(stderr_done)) {}
  stream::IOResult Read(std::span<char> buf) override { return leg_->Read(buf); }
  stream::IOResult Write(std::span<const char> buf) override { return leg_->Write(buf); }
  errors::Status Close() override { return leg_->Close(); }
  errors::Status CloseWrite() override {
    if (stderr_done_) stderr_done_->Wait();
    // What came on the source by now (its exit status, for one) goes first.
    source_.AwaitAheadOfEOF();
    auto s = leg_->CloseWrite();
    source_.PassedEOF();
    return s;
  }

 private:
  std::shared_ptr<Leg> leg_;
  Leg& source_;
  std::optional<ctx::Context> stderr_done_;
};

}  // namespace

ProxiedChannel::ProxiedChannel(int64_t id, const ctx::Context& bridge, std::shared_ptr<Leg> opened,
                               std::shared_ptr<Leg> accepted, std::string chan_type,
                               std::shared_ptr<RequestObserver> observer)
    : chan_id_(id),
      client_channel_(opened),
      server_channel_(accepted),
      session_(chan_type == "session"),
      observer_(observer ? std::move(observer) : NullRequestObserver()) {
  auto [rc, rcancel] = ctx::WithCancel(bridge);
  req_ctx_ = rc;
  req_cancel_ = rcancel;
  auto [sd, sdone] = ctx::WithCancel(ctx::Background());
  stderr_done_ = sdone;
  copier_ = utils::NewCopier(bridge, id, true, "ssh_channel",
                             std::make_shared<CopierSide>(opened, *accepted, std::nullopt),
                             std::make_shared<CopierSide>(accepted, *opened, sd), chan_type);
}

std::unique_ptr<ProxiedChannel> ProxiedChannel::NewRequester(
    const ctx::Context& bridge, std::shared_ptr<RequestObserver> observer) {
  std::unique_ptr<ProxiedChannel> p(new ProxiedChannel());
  auto [rc, rcancel] = ctx::WithCancel(bridge);
  p->req_ctx_ = rc;
  p->req_cancel_ = rcancel;
  p->copier_ = std::make_unique<utils::Copier>();
  auto [cc, ccancel] = ctx::WithCancel(bridge);
  p->copier_->Context = cc;
  p->copier_->CancelFunc = ccancel;
  p->copier_->HalfClose = true;
  p->copier_->Log = slog::Default().With(slog::String("component", "proxiedChannel"));
  p->observer_ = observer ? std::move(observer) : NullRequestObserver();
  return p;
}

ProxiedChannel::~ProxiedChannel() {
  // The answers still owed use this relay: given (or given up, the legs
  // closed) first.
  CloseAnswers();
  if (req_cancel_) req_cancel_();
  if (stderr_done_) stderr_done_();
}

void ProxiedChannel::Fail(const errors::Error& err) {
  utils::CopierSaveError(*copier_, err);
  copier_->CancelFunc();
}

errors::Status ProxiedChannel::Run() {
  conc::ReservedThreads none;
  return Run(none);
}

errors::Status ProxiedChannel::Run(conc::ReservedThreads& threads) {
  utils::Copier& c = *copier_;
  // One pending release, given by the first forwarded exit-status.
  c.WaitExitStatus.Add(1);
  utils::CopyData(c, threads);
  // A part that no thread can run fails the channel, which is closed at
  // once (its copies end with that), and counts as ended.
  auto unstarted = [this, &c](const errors::Error& err) {
    if (session_) SayUnrelayed(*server_channel_, err);
    Fail(err);
    utils::CopierClose(c);
  };
  c.WaitGroup.Add(1);
  auto stderr_copy = threads.Start([this] { CopyStderr(); });
  if (!stderr_copy) {
    unstarted(stderr_copy.error());
    stderr_done_();
    c.WaitGroup.Done();
  }
  req_wait_group_.Add(2);
  auto pump = [this, &threads, &unstarted](Leg& src, Leg& dest) {
    auto t = threads.Start([this, &src, &dest] { ServiceRequests(src, dest); });
    if (!t) {
      unstarted(t.error());
      PassInTurn(src, PlaceAfterAll());
      req_wait_group_.Done();
    }
    return t;
  };
  auto pump_in = pump(*server_channel_, *client_channel_);
  auto pump_out = pump(*client_channel_, *server_channel_);

  // Whichever ends first: the observer or the copier.
  auto [either, stop] = ctx::WithCancel(c.Context);
  ctx::Registration reg = observer_->Done().OnDone([stop] { stop(); });
  either.Wait();
  errors::Status result = observer_->Done().Done() ? CloseAndDrain(observer_->Err())
                                                   : CloseAndDrain(utils::CopierGetError(c));
  // The requests taken are out before the closes that end the channel.
  // The answers owed that have come (or come soon) go out before them too:
  // a peer that answers and closes at once must not lose its answers to
  // our close. One whose answer never comes is given up after a while.
  const auto deadline = std::chrono::steady_clock::now() + kOwedAnswersWait;
  for (Leg* l : {client_channel_.get(), server_channel_.get()}) {
    if (!l) continue;
    l->Answers().WaitSent();
    (void)l->Answers().WaitIdle(deadline);
  }
  // Close both legs: each sends its close; what still runs ends with them.
  utils::CopierClose(c);
  CloseAnswers();
  return result;
}

errors::Status ProxiedChannel::CloseAndDrain(const errors::Error& err) {
  if (!err.IsNil()) {
    copier_->Log.Error("Channel closing with error", logfields::Error(err));
    req_cancel_();
  } else {
    copier_->Log.Debug("Draining request handlers");
  }
  req_wait_group_.Wait();
  copier_->WaitGroupAB.Wait();
  if (!err.IsNil()) return errors::Fail(err);
  return {};
}

void ProxiedChannel::ServiceRequests(Leg& src, Leg& dest) {
  bool closing = false;
  while (true) {
    auto r = src.NextRequest(req_ctx_);
    if (!r) {
      // The leg's peer closed it (or did not answer our close in time): the
      // other side is closed in turn once src's data is through, and its
      // peer's answering close, which ends its pump, in turn closes src.
      closing = !req_ctx_.Done() && errors::Is(r.error(), ErrRequestsClosed());
      break;
    }
    copier_->Log.Debug("Received Channel request", slog::String("reqType", r->Type),
                       slog::Bool("reqWantReply", r->WantReply));
    SendRequest(dest, *r, src);
  }
  // Requests left untaken (the relay is ending) hold no data back.
  PassInTurn(src, PlaceAfterAll());
  if (closing) {
    (&src == client_channel_.get() ? copier_->WaitGroupAB : copier_->WaitGroupBA).Wait();
    CloseInTurn(src, dest);
  }
  slog::Default().Debug("Finished request handler");
  req_wait_group_.Done();
}

void ProxiedChannel::SendRequest(Leg& dest, const ssh::Request& r, Leg& from, bool at_once) {
  const slog::Logger& log = copier_->Log;
  auto reported = observer_->ChannelRequest(chan_id_, r);
  if (!reported.Err.IsNil()) {
    log.Error("Logging channel request caused error", logfields::Error(reported.Err),
              slog::String("requestType", r.Type));
    Fail(reported.Err);
    PassInTurn(from, r);
    return;
  }
  {
    std::lock_guard lock(answering_mu_);
    answering_.insert(&from);
  }
  // Both directions may meet an exit-status: the release is given once.
  auto release = [this] {
    if (!copier_->WaitingDone.exchange(true)) copier_->WaitExitStatus.Done();
  };
  // One that came after its source's EOF goes ahead of that EOF when it
  // has come before the EOF goes (CopierSide::CloseWrite): a peer that
  // closes once it has the EOF and has no more to send still sees the
  // status. No data comes after an EOF.
  const ssh::Request place = PlaceOf(r);
  // Sent in its turn by the queue's sender, never here: a destination that
  // does not read holds up no request behind this one; and once what came
  // before it on from has gone on (a session's set-up requests, relayed
  // before the channel's data is, wait for no data). The EOF that follows
  // an exit-status waits until it is out.
  const size_t bytes = r.Type.size() + r.Payload.size();
  const bool in_relay = client_channel_ != nullptr;
  ssh::ReplyQueue::Send send = [this, &dest, &from, release, in_relay, place, type = r.Type,
                                want = r.WantReply,
                                payload = r.Payload]() -> errors::Result<ssh::PendingReply> {
    if (in_relay) {
      if (auto s = from.AwaitTurn(place); !s) {
        if (type == kExitStatus) release();
        return errors::Fail(s.error());
      }
    }
    auto pending = dest.StartRequest(type, want, payload);
    from.Passed(place);
    if (type == kExitStatus) {
      copier_->Log.Debug("Sent exit-status", slog::String("requestType", type));
      release();
    }
    return pending;
  };
  if (at_once) {
    // Out now; the queue then only gives its answer in its turn.
    auto sent = std::make_shared<errors::Result<ssh::PendingReply>>(send());
    send = [sent] { return std::move(*sent); };
  }
  if (!r.WantReply) {
    from.Answers().Push(
        [this, send = std::move(send), type = r.Type,
         record = std::move(reported.Reply)]() -> errors::Result<ssh::PendingReply> {
          auto pending = send();
          const slog::Logger& log = copier_->Log;
          if (!pending) {
            (void)record(false, {});
            log.Error("Channel request caused error", logfields::Error(pending.error()),
                      slog::String("requestType", type));
            Fail(pending.error());
          } else {
            log.Debug("Channel request status", slog::Bool("ok", false),
                      slog::String("requestType", type), slog::Bool("reqWantReply", false));
          }
          return pending;
        },
        nullptr, bytes);
    return;
  }
  // The answer goes back when dest gives it, behind those still owed: the
  // next request is taken meanwhile.
  from.Answers().Push(
      std::move(send),
      [this, &from, type = r.Type,
       record = std::move(reported.Reply)](const errors::Result<ssh::GlobalReply>& answer) {
        const slog::Logger& log = copier_->Log;
        if (!answer) {
          if (auto s = record(false, {}); !s) {
            log.Error("Error while logging reply", logfields::Error(s.error()),
                      slog::String("requestType", type));
          }
          log.Error("Channel request caused error", logfields::Error(answer.error()),
                    slog::String("requestType", type));
          // Failed in its turn all the same: the asker takes answers in the
          // order it asked, and waits for this one.
          (void)from.Reply(false);
          Fail(answer.error());
          return;
        }
        log.Debug("Channel request status", slog::Bool("ok", answer->OK),
                  slog::String("requestType", type), slog::Bool("reqWantReply", true));
        if (auto s = record(answer->OK, {}); !s) {
          log.Error("Logging response to Channel request caused error", logfields::Error(s.error()),
                    slog::String("requestType", type));
          Fail(s.error());
          return;
        }
        if (auto s = from.Reply(answer->OK); !s) {
          log.Error("Response to Channel request caused error", logfields::Error(s.error()),
                    slog::String("requestType", type));
          Fail(s.error());
        }
      },
      bytes);
}

void ProxiedChannel::CloseAnswers() {
  std::set<Leg*> legs;
  {
    std::lock_guard lock(answering_mu_);
    legs.swap(answering_);
  }
  for (Leg* l : legs) l->Answers().Close();
}

void ProxiedChannel::CopyStderr() {
  stream::CopyResult r =
      stream::Copy(*ExtendedWriter(server_channel_), *ExtendedReader(client_channel_));
  // Our own close of the legs ends this copy too: that is no failure.
  if (!r.err.IsNil() && !utils::IsClosedConnError(r.err)) {
    copier_->Log.Error("Copying Stderr data failed", logfields::Error(r.err));
    utils::CopierSaveError(*copier_, r.err);
  }
  copier_->Log.Debug("copyStderr complete");
  stderr_done_();
  copier_->WaitGroup.Done();
}

}  // namespace local::proxycommand
