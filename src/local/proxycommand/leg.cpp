#include "local/proxycommand/leg.h"

#include <condition_variable>
#include <mutex>

namespace local::proxycommand {

const errors::Error& ErrRequestsClosed() {
  static const errors::Error e = errors::New("proxycommand: channel requests closed");
  return e;
}

errors::Result<ssh::PendingReply> Leg::StartRequest(std::string_view type, bool want_reply,
                                                    ssh::ByteView payload) {
  auto ok = SendRequest(type, want_reply, payload);
  if (!ok) return errors::Fail(ok.error());
  return ssh::PendingReply(ssh::GlobalReply{*ok, {}});
}

ssh::Request PlaceOf(const ssh::Request& r) {
  ssh::Request p;
  p.Index = r.Index;
  p.GlobalsBefore = r.GlobalsBefore;
  p.DataBefore = r.DataBefore;
  p.ExtendedBefore = r.ExtendedBefore;
  p.AfterEOF = r.AfterEOF;
  return p;
}

ssh::Request PlaceAfterAll() {
  ssh::Request p;
  p.Index = UINT64_MAX;
  return p;
}

void PassInTurn(Leg& from, const ssh::Request& r) {
  from.Answers().Push(
      [&from, r = PlaceOf(r)]() -> errors::Result<ssh::PendingReply> {
        from.Passed(r);
        return ssh::PendingReply();
      },
      nullptr);
}

void CloseInTurn(Leg& src, Leg& dst) {
  (void)dst.Answers().WaitIdle(std::chrono::steady_clock::now() + kOwedAnswersWait);
  src.Answers().WaitSent();
  (void)dst.Close();
}

namespace {

ssh::ByteView View(std::span<const char> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// A context that has ended: asking the channel with it takes only what
// waits already.
const ctx::Context& Ended() {
  static const ctx::Context* c = [] {
    auto [e, cancel] = ctx::WithCancel(ctx::Background());
    cancel();
    return new ctx::Context(e);
  }();
  return *c;
}

class SSHLeg : public Leg {
 public:
  explicit SSHLeg(std::shared_ptr<ssh::Channel> ch) : ch_(std::move(ch)) {
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    ctx_ = c;
    cancel_ = cancel;
  }
  ~SSHLeg() override {
    cancel_();
    Shut();
  }

  stream::IOResult Read(std::span<char> buf) override { return ReadFrom(false, buf); }
  stream::IOResult ReadExtended(std::span<char> buf) override { return ReadFrom(true, buf); }
  stream::IOResult Write(std::span<const char> buf) override {
    if (auto s = ch_->Write(ctx_, View(buf)); !s) return {0, Map(s.error())};
    return {buf.size(), {}};
  }
  stream::IOResult WriteExtended(std::span<const char> buf) override {
    if (auto s = ch_->WriteExtended(ctx_, ssh::kExtendedDataStderr, View(buf)); !s)
      return {0, Map(s.error())};
    return {buf.size(), {}};
  }
  errors::Result<std::vector<ssh::Chunk>> ReadChunks(size_t max_bytes) override {
    Delivered(kBoth);
    auto r = ch_->ReadChunks(ctx_, max_bytes);
    if (!r) return errors::Fail(Map(r.error()));
    if (r->empty()) {
      if (!AwaitPassed(ch_->RequestsBeforeEnd())) return errors::Fail(stream::ErrClosed());
      EndGiven();
      return r;
    }
    if (!AwaitPassed(r->front().RequestsBefore)) return errors::Fail(stream::ErrClosed());
    size_t std_bytes = 0, ext_bytes = 0;
    for (const ssh::Chunk& c : *r) (c.Extended ? ext_bytes : std_bytes) += c.Size();
    Given(std_bytes, ext_bytes);
    return r;
  }
  errors::Status WriteChunks(std::span<ssh::Chunk> chunks) override {
    if (auto s = ch_->WriteChunks(ctx_, chunks); !s) return errors::Fail(Map(s.error()));
    return {};
  }
  errors::Status CloseWrite() override {
    if (auto s = ch_->CloseWrite(ctx_); !s) return errors::Fail(Map(s.error()));
    return {};
  }
  errors::Status Close() override {
    auto s = ch_->Close(ctx_);
    cancel_();
    Shut();
    if (!s) return errors::Fail(Map(s.error()));
    return {};
  }
  errors::Result<bool> SendRequest(std::string_view type, bool want_reply,
                                   ssh::ByteView payload) override {
    auto r = ch_->SendRequest(ctx_, type, want_reply, payload);
    if (!r) return errors::Fail(Map(r.error()));
    return *r;
  }
  errors::Result<ssh::PendingReply> StartRequest(std::string_view type, bool want_reply,
                                                 ssh::ByteView payload) override {
    auto r = ch_->StartRequest(ctx_, type, want_reply, payload);
    if (!r) return errors::Fail(Map(r.error()));
    return r;
  }
  errors::Result<ssh::Request> NextRequest(const ctx::Context& c) override {
    auto r = ch_->NextRequest(c);
    if (!r && errors::Is(r.error(), ssh::ErrChannelClosed()))
      return errors::Fail(ErrRequestsClosed());
    return r;
  }
  std::optional<ssh::Request> TryNextRequest() override {
    auto r = ch_->NextRequest(Ended());
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  errors::Status Reply(bool ok) override { return ch_->Reply(ctx_, ok); }
  ssh::ReplyQueue& Answers() override { return answers_; }

  errors::Status AwaitTurn(const ssh::Request& r) override {
    if (r.Index == 0) return {};
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      if (shut_ || eof_passed_ || copy_ended_) return true;
      return delivered_[0] >= r.DataBefore && (!ext_read_ || delivered_[1] >= r.ExtendedBefore) &&
             (!r.AfterEOF || end_given_);
    });
    if (shut_ && !eof_passed_ && !copy_ended_) return errors::Fail(stream::ErrClosed());
    return {};
  }
  void Passed(const ssh::Request& r) override {
    std::lock_guard lock(mu_);
    if (r.Index <= passed_) return;
    passed_ = r.Index;
    cv_.notify_all();
  }
  void AwaitAheadOfEOF() override {
    {
      std::lock_guard lock(mu_);
      end_given_ = copy_ended_ = true;
      cv_.notify_all();
    }
    (void)AwaitPassed(ch_->RequestsReceived());
  }
  void PassedEOF() override {
    std::lock_guard lock(mu_);
    eof_passed_ = true;
    cv_.notify_all();
  }

 private:
  // The kinds of data a read takes: standard (0), standard error (1).
  enum Kinds { kStd = 1, kExt = 2, kBoth = 3 };

  stream::IOResult ReadFrom(bool extended, std::span<char> buf) {
    Delivered(extended ? kExt : kStd);
    std::span<uint8_t> b(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    uint64_t before = 0;
    auto n = extended ? ch_->ReadExtended(ctx_, b, &before) : ch_->Read(ctx_, b, &before);
    if (!n) return {0, Map(n.error())};
    if (!AwaitPassed(*n == 0 ? ch_->RequestsBeforeEnd() : before)) return {0, stream::ErrClosed()};
    if (*n == 0) {
      EndGiven();
      return {0, stream::ErrEOF()};
    }
    Given(extended ? 0 : *n, extended ? *n : 0);
    return {*n, {}};
  }

  // What the last reads of these kinds gave has been written on.
  void Delivered(int kinds) {
    std::lock_guard lock(mu_);
    for (int k = 0; k < 2; ++k) {
      if (!(kinds & (1 << k))) continue;
      delivered_[k] += given_[k];
      given_[k] = 0;
    }
    if (kinds & kExt) ext_read_ = true;
    cv_.notify_all();
  }
  // A read gave the end: the requests after the EOF may go on.
  void EndGiven() {
    std::lock_guard lock(mu_);
    end_given_ = true;
    cv_.notify_all();
  }
  void Given(size_t std_bytes, size_t ext_bytes) {
    std::lock_guard lock(mu_);
    given_[0] += std_bytes;
    given_[1] += ext_bytes;
  }
  // Waits until the first n requests have gone on; false once the leg is
  // closed.
  bool AwaitPassed(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return shut_ || passed_ >= n; });
    return passed_ >= n;
  }
  void Shut() {
    std::lock_guard lock(mu_);
    shut_ = true;
    cv_.notify_all();
  }

  // Ends by our close or the connection's are closed connections to the
  // copy loops.
  errors::Error Map(const errors::Error& e) const {
    if (errors::Is(e, ssh::ErrChannelClosed()) || errors::Is(e, ssh::ErrConnectionClosed()) ||
        (ctx_.Done() && errors::Is(e, ctx::Canceled())))
      return stream::ErrClosed();
    return e;
  }

  std::shared_ptr<ssh::Channel> ch_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  // The order of what came (see Leg::AwaitTurn): requests gone on, bytes
  // of each kind written on and given by the last read, whether standard
  // error is read at all, whether a read has given the end, whether the
  // relay's copy has ended (AwaitAheadOfEOF), whether the EOF has gone on.
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t passed_ = 0;
  uint64_t delivered_[2] = {0, 0}, given_[2] = {0, 0};
  bool ext_read_ = false, end_given_ = false, copy_ended_ = false, eof_passed_ = false,
       shut_ = false;
  // Last: closed first, while what its gives use is still there.
  ssh::ReplyQueue answers_{ctx_, ch_->Budget()};
};

class ExtReader : public stream::Reader {
 public:
  explicit ExtReader(std::shared_ptr<Leg> l) : l_(std::move(l)) {}
  stream::IOResult Read(std::span<char> buf) override { return l_->ReadExtended(buf); }

 private:
  std::shared_ptr<Leg> l_;
};

class ExtWriter : public stream::Writer {
 public:
  explicit ExtWriter(std::shared_ptr<Leg> l) : l_(std::move(l)) {}
  stream::IOResult Write(std::span<const char> buf) override { return l_->WriteExtended(buf); }

 private:
  std::shared_ptr<Leg> l_;
};

class Adapter : public ssh::Stream {
 public:
  explicit Adapter(std::shared_ptr<stream::ReadWriteCloser> s) : s_(std::move(s)) {}
  errors::Result<size_t> Read(const ctx::Context&, std::span<uint8_t> buf) override {
    auto r = s_->Read(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
    if (r.n > 0) return r.n;
    if (errors::Is(r.err, stream::ErrEOF())) return size_t(0);
    return errors::Fail(r.err);
  }
  errors::Status Write(const ctx::Context&, ssh::ByteView data) override {
    auto r =
        s_->Write(std::span<const char>(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!r.err.IsNil()) return errors::Fail(r.err);
    return {};
  }
  void Close() override { (void)s_->Close(); }

 private:
  std::shared_ptr<stream::ReadWriteCloser> s_;
};

}  // namespace

void SayUnrelayed(Leg& asked, const errors::Error& why) {
  const std::string line = "cannot relay the session: " + why.Message() + "\r\n";
  (void)asked.WriteExtended(std::span<const char>(line.data(), line.size()));
}

std::shared_ptr<Leg> NewSSHLeg(std::shared_ptr<ssh::Channel> channel) {
  return std::make_shared<SSHLeg>(std::move(channel));
}

std::shared_ptr<stream::Reader> ExtendedReader(std::shared_ptr<Leg> leg) {
  return std::make_shared<ExtReader>(std::move(leg));
}

std::shared_ptr<stream::Writer> ExtendedWriter(std::shared_ptr<Leg> leg) {
  return std::make_shared<ExtWriter>(std::move(leg));
}

std::shared_ptr<ssh::Stream> SSHStreamOf(std::shared_ptr<stream::ReadWriteCloser> s) {
  return std::make_shared<Adapter>(std::move(s));
}

}  // namespace local::proxycommand
