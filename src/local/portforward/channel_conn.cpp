#include "local/portforward/channel_conn.h"

#include <atomic>

#include "ssh/client.h"

namespace local::portforward {

namespace {

class ChannelConn final : public stream::ReadWriteCloser, public stream::WriteHalfCloser {
 public:
  explicit ChannelConn(std::shared_ptr<ssh::Channel> ch) : ch_(std::move(ch)) {
    std::tie(ctx_, cancel_) = ctx::WithCancel(ctx::Background());
  }
  ~ChannelConn() override { (void)Close(); }

  stream::IOResult Read(std::span<char> buf) override {
    auto n = ch_->Read(ctx_, {reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
    if (!n) return {0, Map(n.error())};
    if (*n == 0) return {0, stream::ErrEOF()};
    return {*n, {}};
  }
  stream::IOResult Write(std::span<const char> buf) override {
    auto s = ch_->Write(ctx_, {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
    if (!s) return {0, Map(s.error())};
    return {buf.size(), {}};
  }
  errors::Status CloseWrite() override {
    if (auto s = ch_->CloseWrite(ctx_); !s) return errors::Fail(Map(s.error()));
    return {};
  }
  errors::Status Close() override {
    if (closed_.exchange(true)) return errors::Fail(stream::ErrClosed());
    // The peer's answer is not waited for long: the connection may be gone.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), ssh::kDisconnectTimeout);
    (void)ch_->Close(c);
    cancel();
    cancel_();
    return {};
  }

 private:
  // Ends by a close, ours or the connection's, are closed streams to the
  // copier, not failures.
  errors::Error Map(const errors::Error& e) const {
    if (errors::Is(e, ssh::ErrChannelClosed()) || errors::Is(e, ssh::ErrConnectionClosed()) ||
        (ctx_.Done() && errors::Is(e, ctx::Canceled()))) {
      return stream::ErrClosed();
    }
    return e;
  }

  const std::shared_ptr<ssh::Channel> ch_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<stream::ReadWriteCloser> NewChannelConn(std::shared_ptr<ssh::Channel> ch) {
  return std::make_shared<ChannelConn>(std::move(ch));
}

}  // namespace local::portforward
