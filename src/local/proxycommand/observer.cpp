#include "local/proxycommand/observer.h"

#include <cstring>

#include "conc/thread.h"

namespace local::proxycommand {

const errors::Error& ErrClosedObserver() {
  static const errors::Error e =
      errors::New("RequestObserver: attempted to observe with closed RequestObserver");
  return e;
}

namespace {

namespace cl = ::connection_log;

errors::Status AcceptAnyReply(bool, ssh::ByteView) { return {}; }

class NoopNewChannelReplier : public NewChannelReplyObserver {
 public:
  errors::Status Accept(int64_t) override { return {}; }
  errors::Status Reject(uint32_t, std::string_view) override { return {}; }
};

const std::shared_ptr<NewChannelReplyObserver>& NoopReplier() {
  static const auto* r =
      new std::shared_ptr<NewChannelReplyObserver>(std::make_shared<NoopNewChannelReplier>());
  return *r;
}

std::string AsText(ssh::ByteView b) { return std::string(ssh::AsString(b)); }

// The observer's queue and context, shared with the repliers it hands out
// so that they stay usable however long a caller keeps them.
struct Hub {
  conc::Chan<LogRequest> logs{0};
  ctx::Context ctx;
  ctx::CancelFunc close;

  // Hands a record to the consumer; fails once the observer is done.
  errors::Status HandOver(LogRequest r) {
    if (!logs.Send(ctx, std::move(r))) return errors::Fail(ErrClosedObserver());
    return {};
  }
};

class NewChannelReplier : public NewChannelReplyObserver {
 public:
  NewChannelReplier(std::shared_ptr<Hub> hub, uint64_t id) : hub_(std::move(hub)), id_(id) {}
  errors::Status Accept(int64_t channel) override {
    LogRequest r;
    auto* a = r.mutable_newchannelreplyaccept();
    a->set_id(id_);
    a->set_chanid(channel);
    return hub_->HandOver(std::move(r));
  }
  errors::Status Reject(uint32_t reason, std::string_view message) override {
    LogRequest r;
    auto* j = r.mutable_newchannelreplyreject();
    j->set_id(id_);
    j->set_reason(reason);
    j->set_message(std::string(message));
    return hub_->HandOver(std::move(r));
  }

 private:
  std::shared_ptr<Hub> hub_;
  uint64_t id_;
};

class LogRequestObserver : public RequestObserver {
 public:
  LogRequestObserver(const ctx::Context& parent, std::unique_ptr<RequestConsumer> consumer)
      : hub_(std::make_shared<Hub>()), consumer_(std::move(consumer)) {
    auto [c, cancel] = ctx::WithCancel(parent);
    hub_->ctx = c;
    hub_->close = cancel;
    if (auto st = conc::StartThreadInto(thread_, [this] { RunConsumer(); }); !st) {
      // As a consumer that failed at once: nothing is recorded, and the
      // owner sees why.
      err_ = errors::Errorf("recording the traffic: %w", st.error());
      Close();
    }
  }
  ~LogRequestObserver() override {
    Close();
    if (thread_.joinable()) thread_.join();
  }

  ObservedRequest ChannelRequest(int64_t channel, const ssh::Request& request) override {
    return Report(false, channel, request);
  }
  ObservedRequest GlobalRequest(const ssh::Request& request) override {
    return Report(true, 0, request);
  }
  void Close() override { hub_->close(); }
  const ctx::Context& Done() const override { return hub_->ctx; }
  errors::Error Err() const override {
    std::lock_guard lock(err_mu_);
    return err_;
  }
  errors::Status Io(LogDirection direction, int64_t channel, ssh::ByteView data) override {
    LogRequest r;
    auto* io = r.mutable_io();
    io->set_channelid(channel);
    io->set_direction(direction);
    io->set_data(AsText(data));
    return hub_->HandOver(std::move(r));
  }
  ObservedChannel NewChannel(std::string_view type, ssh::ByteView extra) override {
    uint64_t id = ++next_id_;
    LogRequest r;
    auto* n = r.mutable_newchannel();
    n->set_id(id);
    n->set_type(std::string(type));
    n->set_data(AsText(extra));
    if (auto s = hub_->HandOver(std::move(r)); !s) return {NoopReplier(), s.error()};
    return {std::make_shared<NewChannelReplier>(hub_, id), {}};
  }

 private:
  ObservedRequest Report(bool global, int64_t channel, const ssh::Request& request) {
    uint64_t id = ++next_id_;
    LogRequest r;
    auto* q = r.mutable_request();
    q->set_id(id);
    q->set_isglobal(global);
    q->set_channelid(channel);
    *q->mutable_request() = ToSSHLogRequest(request);
    if (auto s = hub_->HandOver(std::move(r)); !s) return {AcceptAnyReply, s.error()};
    std::shared_ptr<Hub> hub = hub_;
    return {[hub, id, global, channel](bool ok, ssh::ByteView data) {
              LogRequest reply;
              auto* p = reply.mutable_reply();
              p->set_id(id);
              p->set_isglobal(global);
              p->set_channelid(channel);
              p->set_status(ok);
              p->set_data(AsText(data));
              return hub->HandOver(std::move(reply));
            },
            {}};
  }

  void RunConsumer() {
    errors::Status s = consumer_->WriteHeader();
    if (s) s = consumer_->Consume(hub_->ctx, hub_->logs);
    if (!s) {
      std::lock_guard lock(err_mu_);
      err_ = s.error();
    }
    Close();
  }

  std::shared_ptr<Hub> hub_;
  std::atomic<uint64_t> next_id_{0};
  mutable std::mutex err_mu_;
  errors::Error err_;
  std::unique_ptr<RequestConsumer> consumer_;
  std::thread thread_;
};

class NullObserver : public RequestObserver {
 public:
  ObservedRequest ChannelRequest(int64_t, const ssh::Request&) override {
    return {AcceptAnyReply, {}};
  }
  void Close() override {}
  const ctx::Context& Done() const override { return never_; }
  errors::Error Err() const override { return {}; }
  ObservedRequest GlobalRequest(const ssh::Request&) override { return {AcceptAnyReply, {}}; }
  errors::Status Io(LogDirection, int64_t, ssh::ByteView) override { return {}; }
  ObservedChannel NewChannel(std::string_view, ssh::ByteView) override {
    return {NoopReplier(), {}};
  }

 private:
  ctx::Context never_;
};

ssh::ByteView View(std::span<const char> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

class IoWriter : public stream::Writer {
 public:
  IoWriter(std::shared_ptr<RequestObserver> o, std::shared_ptr<stream::Writer> w, int64_t channel,
           LogDirection d)
      : o_(std::move(o)), w_(std::move(w)), channel_(channel), d_(d) {}
  stream::IOResult Write(std::span<const char> buf) override {
    if (auto s = o_->Io(d_, channel_, View(buf)); !s) return {0, s.error()};
    return w_->Write(buf);
  }

 private:
  std::shared_ptr<RequestObserver> o_;
  std::shared_ptr<stream::Writer> w_;
  int64_t channel_;
  LogDirection d_;
};

class IoReadWriter : public stream::ReadWriteCloser {
 public:
  IoReadWriter(std::shared_ptr<RequestObserver> o, std::shared_ptr<stream::ReadWriteCloser> s,
               int64_t channel, bool reads_incoming)
      : o_(std::move(o)),
        s_(std::move(s)),
        channel_(channel),
        read_dir_(reads_incoming ? kIncoming : kOutgoing),
        write_dir_(reads_incoming ? kOutgoing : kIncoming) {}
  stream::IOResult Read(std::span<char> buf) override {
    auto r = s_->Read(buf);
    if (!r.err.IsNil()) return r;
    if (auto s = o_->Io(read_dir_, channel_, View(buf.first(r.n))); !s) return {0, s.error()};
    return r;
  }
  stream::IOResult Write(std::span<const char> buf) override {
    if (auto s = o_->Io(write_dir_, channel_, View(buf)); !s) return {0, s.error()};
    return s_->Write(buf);
  }
  errors::Status Close() override { return s_->Close(); }

 private:
  std::shared_ptr<RequestObserver> o_;
  std::shared_ptr<stream::ReadWriteCloser> s_;
  int64_t channel_;
  LogDirection read_dir_, write_dir_;
};

}  // namespace

std::shared_ptr<RequestObserver> NewRequestObserver(const ctx::Context& parent,
                                                    std::unique_ptr<RequestConsumer> consumer) {
  return std::make_shared<LogRequestObserver>(parent, std::move(consumer));
}

std::shared_ptr<RequestObserver> NullRequestObserver() {
  static const auto* o = new std::shared_ptr<RequestObserver>(std::make_shared<NullObserver>());
  return *o;
}

::connection_log::SSHRequest ToSSHLogRequest(const ssh::Request& request) {
  cl::SSHRequest r;
  r.set_type(request.Type);
  r.set_wantreply(request.WantReply);
  r.set_payload(AsText(request.Payload));
  return r;
}

std::shared_ptr<stream::ReadWriteCloser> ChannelIoObserver(
    std::shared_ptr<RequestObserver> observer, std::shared_ptr<stream::ReadWriteCloser> s,
    int64_t channel, bool reads_incoming) {
  return std::make_shared<IoReadWriter>(std::move(observer), std::move(s), channel, reads_incoming);
}

std::shared_ptr<stream::Writer> ChannelIoWriteObserver(std::shared_ptr<RequestObserver> observer,
                                                       std::shared_ptr<stream::Writer> w,
                                                       int64_t channel, LogDirection direction) {
  return std::make_shared<IoWriter>(std::move(observer), std::move(w), channel, direction);
}

}  // namespace local::proxycommand
