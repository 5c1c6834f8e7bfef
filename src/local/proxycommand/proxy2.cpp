#include "local/proxycommand/proxy2.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "logfields/logfields.h"
#include "slog/slog.h"
#include "text/text.h"
#include "trace/trace.h"
#include "utils/utils.h"

namespace local::proxycommand {

namespace {

constexpr std::string_view kWindowChange = "window-change";
constexpr std::string_view kSession = "session";
// The most a direction takes from its source at once: a few packets, moved
// on in one write.
constexpr size_t kRelayBatchBytes = 128 * 1024;

// A one-shot signal: raised at most once, stays raised.
struct Signal {
  ctx::Context done;
  ctx::CancelFunc raise;
  Signal() {
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    done = c;
    raise = cancel;
  }
};

class Direction {
 public:
  Direction(ctx::Context c, int dir, std::string chan_type, int64_t id, std::shared_ptr<Leg> src,
            std::shared_ptr<Leg> dst, std::shared_ptr<RequestObserver> observer)
      : ctx_(std::move(c)),
        id_(id),
        dir_(dir),
        log_(slog::Default().With(
            slog::String("direction", dir == 0 ? "client->server" : "server->client"),
            slog::Int64("pdid", id))),
        chan_type_(std::move(chan_type)),
        observer_(std::move(observer)),
        src_(std::move(src)),
        dst_(std::move(dst)) {
    // The pump stops when the bridge or the observer ends.
    auto [stop, cancel] = ctx::WithCancel(ctx_);
    stop_ = stop;
    stop_cancel_ = cancel;
    observer_done_ = observer_->Done().OnDone([cancel] { cancel(); });
  }

  void Proxy(conc::ReservedThreads& threads) {
    std::optional<Signal> exit;
    if (chan_type_ == kSession) exit.emplace();
    {
      auto reqs = threads.Start([&] { ProxyReqs(exit ? &*exit : nullptr); });
      if (!reqs) {
        // Without its requests the channel cannot be relayed: closed.
        SaveError(reqs.error());
        if (exit) SayUnrelayed(dir_ == 0 ? *dst_ : *src_, reqs.error());
        (void)src_->Close();
        (void)dst_->Close();
      } else {
        // Data and standard error in one copy, in the order they came: the
        // standard error is through before the EOF that ends both.
        ProxyIO();
        ClosingInOrder(exit ? &*exit : nullptr);
      }
    }
    log_.Debug("Proxy: done");
    CloseInTurn(*src_, *dst_);
  }

  errors::Error GetError() {
    std::lock_guard lock(err_mu_);
    if (errs_.empty()) return {};
    if (errs_.size() == 1) return errs_[0];
    return errors::Join(errs_);
  }

 private:
  LogDirection LogDir() const { return dir_ == 0 ? kOutgoing : kIncoming; }

  void SaveError(const errors::Error& e) {
    std::lock_guard lock(err_mu_);
    errs_.push_back(e);
  }

  void ClosingInOrder(Signal* exit) {
    // What has come on the source by now goes on ahead of the EOF, however
    // long its hand-off takes: an exit request among it is then out.
    src_->AwaitAheadOfEOF();
    if (exit) {
      log_.Debug("closingInOrder: Waiting on exit-status");
      if (exit->done.WaitFor(kExitRequestWait)) {
        log_.Debug("closingInOrder: got exit-status via close");
      } else {
        log_.Debug("closingInOrder: exit-status timed out", slog::String("chanType", chan_type_));
      }
      // And what came during the wait.
      src_->AwaitAheadOfEOF();
    }
    log_.Debug("closingInOrder: half-closing dst");
    (void)dst_->CloseWrite();
    // The requests that came after the EOF go on now.
    src_->PassedEOF();
  }

  void ProxyReqs(Signal* exit) {
    std::optional<ssh::Request> held;
    while (true) {
      ssh::Request r;
      if (held) {
        r = std::move(*held);
        held.reset();
      } else {
        auto next = src_->NextRequest(stop_);
        if (!next) break;
        r = std::move(*next);
      }
      if (r.Type == kWindowChange) held = Coalesce(r);
      SendRequest(r, exit);
    }
    log_.Debug("proxyReqs: done");
    // Requests left untaken (the observer ended) hold no data back.
    PassInTurn(*src_, PlaceAfterAll());
    if (exit) exit->raise();
  }

  // Replaces current with the newest window-change waiting behind it; the
  // first other request met is returned, to go right after it.
  std::optional<ssh::Request> Coalesce(ssh::Request& current) {
    while (true) {
      auto next = src_->TryNextRequest();
      if (!next) return std::nullopt;
      if (next->Type != kWindowChange) return next;
      // Overtaken: neither recorded nor forwarded. One that wants an
      // answer still gets one, in its turn, or every later answer on the
      // leg would be taken for the one before it.
      if (current.WantReply)
        src_->Answers().Push(ssh::PendingReply(),
                             [src = src_.get()](const auto&) { (void)src->Reply(false); });
      current = std::move(*next);
    }
  }

  // Reports r and has it sent in its turn by the source's queue, never
  // here: a destination that does not read holds up no request behind it.
  // exit is raised once an exit request is out.
  void SendRequest(const ssh::Request& r, Signal* exit) {
    const trace::EndAtExit span(trace::GetTracerProvider()
                                    ->GetTracer("vdk/local/proxycommand")
                                    .Start(ctx_, "bridge_channelv2.sendRequest")
                                    .second);
    if (r.Type == kWindowChange) {
      auto [delay, err] = WindowChangeDelay();
      if (!err.IsNil()) {
        log_.Error("invalid window-change delay configuration, forwarding without delay",
                   logfields::Error(err));
      } else if (delay.count() > 0) {
        log_.Debug("sendRequest: delaying window-change forwarding",
                   slog::Duration("delay", delay));
        if (stop_.WaitFor(delay)) return;
      }
    }
    auto reported = observer_->ChannelRequest(id_, r);
    if (!reported.Err.IsNil()) {
      log_.Error("Logging channel request caused error", logfields::Error(reported.Err),
                 slog::String("requestType", r.Type));
      SaveError(reported.Err);
      PassInTurn(*src_, r);
      return;
    }
    // A request that came after the source's EOF goes ahead of that EOF
    // when it has come before the EOF goes (ClosingInOrder): a peer that
    // closes once it has the EOF and has no more to send (a master
    // connection's session) still has the exit status. No data comes after
    // an EOF.
    const ssh::Request place = PlaceOf(r);
    const size_t bytes = r.Type.size() + r.Payload.size();
    // Sent once what came before it on the source has gone on.
    auto send = [this, exit, place, type = r.Type, want = r.WantReply,
                 payload = r.Payload]() -> errors::Result<ssh::PendingReply> {
      if (auto s = src_->AwaitTurn(place); !s) {
        if (exit && type.starts_with("exit-")) exit->raise();
        return errors::Fail(s.error());
      }
      auto pending = dst_->StartRequest(type, want, payload);
      if (exit && type.starts_with("exit-")) exit->raise();
      src_->Passed(place);
      return pending;
    };
    if (!r.WantReply) {
      src_->Answers().Push(
          [this, send = std::move(send), type = r.Type,
           record = std::move(reported.Reply)]() -> errors::Result<ssh::PendingReply> {
            auto pending = send();
            if (!pending) Unanswered(record, type, pending.error());
            return pending;
          },
          nullptr, bytes);
      return;
    }
    // The answer goes back once the destination gives it, behind those
    // still owed; the next request is taken meanwhile.
    src_->Answers().Push(
        std::move(send),
        [this, type = r.Type,
         record = std::move(reported.Reply)](const errors::Result<ssh::GlobalReply>& answer) {
          if (!answer) {
            Unanswered(record, type, answer.error());
            // Failed in its turn all the same: the source takes answers in
            // the order it asked, and waits for this one.
            (void)src_->Reply(false);
          } else {
            log_.Debug("Channel request status", slog::Bool("ok", answer->OK),
                       slog::String("requestType", type), slog::Bool("reqWantReply", true));
            if (auto s = record(answer->OK, {}); !s) {
              log_.Error("Error logging reply", logfields::Error(s.error()),
                         slog::String("requestType", type));
            }
            if (auto s = src_->Reply(answer->OK); !s) {
              log_.Error("Response to Channel request caused error", logfields::Error(s.error()),
                         slog::String("requestType", type));
              SaveError(s.error());
            }
          }
        },
        bytes);
  }

  // A request the destination did not take, or whose answer never came.
  void Unanswered(const ReplyObserver& record, const std::string& type, const errors::Error& err) {
    if (auto s = record(false, {}); !s) {
      log_.Error("Error logging reply", logfields::Error(s.error()),
                 slog::String("requestType", type));
    }
    log_.Error("Channel request caused error", logfields::Error(err),
               slog::String("requestType", type));
    SaveError(err);
  }

  // Copies the source's data and standard error to the destination until
  // the source ends, each packet recorded before it is written and sent on
  // as it came, several in one write where they wait together.
  void ProxyIO() {
    errors::Error err;
    while (err.IsNil()) {
      auto chunks = src_->ReadChunks(kRelayBatchBytes);
      if (!chunks) {
        err = chunks.error();
        break;
      }
      if (chunks->empty()) break;
      size_t recorded = 0;
      for (; recorded < chunks->size(); ++recorded) {
        auto s = observer_->Io(LogDir(), id_, (*chunks)[recorded].Data());
        if (!s) {
          err = s.error();
          break;
        }
      }
      // What was recorded is written; a refused chunk is not.
      if (auto s = dst_->WriteChunks(std::span<ssh::Chunk>(chunks->data(), recorded)); !s)
        err = s.error();
    }
    if (!err.IsNil()) {
      if (utils::IsClosedConnError(err)) {
        SaveError(stream::ErrEOF());
      } else {
        log_.Error("Copying data failed", logfields::Error(err));
        SaveError(err);
      }
    }
    log_.Debug("proxyIO: done", slog::String("name", "channel"));
    log_.Debug("proxyIO: done", slog::String("name", "stderr"));
  }

  ctx::Context ctx_;
  int64_t id_;
  int dir_;
  slog::Logger log_;
  std::string chan_type_;
  std::mutex err_mu_;
  std::vector<errors::Error> errs_;
  std::shared_ptr<RequestObserver> observer_;
  std::shared_ptr<Leg> src_, dst_;
  ctx::Context stop_;
  ctx::CancelFunc stop_cancel_;
  ctx::Registration observer_done_;
};

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseWindowChangeDelay(std::string_view value) {
  if (value.empty()) return std::chrono::nanoseconds(0);
  auto invalid = [&](std::string_view why) {
    return errors::Fail(errors::Errorf("invalid %s value %q: strconv.ParseInt: parsing %q: %s",
                                       std::string(kWindowChangeDelayEnv), std::string(value),
                                       std::string(value), std::string(why)));
  };
  size_t i = (value[0] == '+' || value[0] == '-') ? 1 : 0;
  if (i == value.size()) return invalid("invalid syntax");
  for (size_t j = i; j < value.size(); ++j)
    if (value[j] < '0' || value[j] > '9') return invalid("invalid syntax");
  std::string digits(value);
  errno = 0;
  long long ms = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) return invalid("value out of range");
  if (ms < 0) {
    return errors::Fail(errors::Errorf("invalid %s value %q: must not be negative",
                                       std::string(kWindowChangeDelayEnv), std::string(value)));
  }
  if (ms > std::numeric_limits<int64_t>::max() / 1000000) {
    return errors::Fail(errors::Errorf("invalid %s value %q: too large",
                                       std::string(kWindowChangeDelayEnv), std::string(value)));
  }
  return std::chrono::nanoseconds(int64_t(ms) * 1000000);
}

std::pair<std::chrono::nanoseconds, errors::Error> WindowChangeDelay() {
  static const std::pair<std::chrono::nanoseconds, errors::Error> setting = [] {
    const char* v = std::getenv(std::string(kWindowChangeDelayEnv).c_str());
    auto d = ParseWindowChangeDelay(v ? v : "");
    if (!d) return std::pair<std::chrono::nanoseconds, errors::Error>{{}, d.error()};
    return std::pair<std::chrono::nanoseconds, errors::Error>{*d, {}};
  }();
  return setting;
}

Proxy2::Proxy2(std::string chan_type, int64_t id, ctx::Context c, std::shared_ptr<Leg> opened,
               std::shared_ptr<Leg> accepted, std::shared_ptr<RequestObserver> observer)
    : chan_type_(std::move(chan_type)),
      id_(id),
      ctx_(std::move(c)),
      opened_(std::move(opened)),
      accepted_(std::move(accepted)),
      observer_(std::move(observer)) {}

errors::Status Proxy2::Run() {
  conc::ReservedThreads none;
  return Run(none);
}

errors::Status Proxy2::Run(conc::ReservedThreads& threads) {
  auto log = slog::Default().With(slog::Int64("pdid", id_));
  Direction d0(ctx_, 0, chan_type_, id_, opened_, accepted_, observer_);
  Direction d1(ctx_, 1, chan_type_, id_, accepted_, opened_, observer_);
  errors::Error unstarted;
  {
    auto b = threads.Start([&] {
      d1.Proxy(threads);
      log.Debug("proxy2.Run: pdB done");
    });
    if (!b) {
      // No relay in one direction: the channel is closed.
      unstarted = b.error();
      if (chan_type_ == kSession) SayUnrelayed(*accepted_, unstarted);
      (void)opened_->Close();
      (void)accepted_->Close();
    } else {
      d0.Proxy(threads);
      log.Debug("proxy2.Run: pdA done");
    }
  }
  // The answers still owed use the directions: given (or, the legs
  // closed, given up) before they go.
  opened_->Answers().Close();
  accepted_->Answers().Close();
  log.Debug("proxy2.Run: wait over");
  log.Debug("proxy2.Run: done");
  if (!unstarted.IsNil()) return errors::Fail(unstarted);
  if (auto e = d0.GetError(); !e.IsNil()) return errors::Fail(e);
  if (auto e = d1.GetError(); !e.IsNil()) return errors::Fail(e);
  return {};
}

}  // namespace local::proxycommand
