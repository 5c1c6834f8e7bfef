// ForwardPort and the native transport; the netcat and local-command
// transports are in netcat.cpp and exec.cpp.
#include "local/sshclient/port_forward.h"

#include "local/sshclient/transport_common.h"
#include "logfields/logfields.h"
#include "ssh/connection_msgs.h"
#include "text/sprintf.h"

namespace local::sshclient {

namespace detail {

slog::Logger HopLogger(const ssh::Client* client, const std::string& host, uint32_t port) {
  return slog::Default().With(
      slog::String("host", host), slog::Int64("port", port),
      slog::String("sessionID", client ? text::HexEncode(ssh::AsString(client->SessionID())) : ""));
}

trace::Tracer Tracer() { return trace::GetTracerProvider()->GetTracer("vdk/local/sshclient"); }

}  // namespace detail

namespace {

const errors::Error& ErrNotConnected() {
  static const errors::Error e = errors::New("sshclient: port forward is not connected");
  return e;
}

// The native transport: a "direct-tcpip" channel of the previous hop.
class ForwardedConn final : public PortForwarder {
 public:
  ForwardedConn(std::shared_ptr<ssh::Client> client, std::string host, uint32_t port)
      : client_(std::move(client)),
        host_(std::move(host)),
        port_(port),
        log_(detail::HopLogger(client_.get(), host_, port_)) {}
  ~ForwardedConn() override { Close(); }

  errors::Status Connect(const ctx::Context& c) override {
    auto [sc, span] = detail::Tracer().Start(
        c, "portforward.forwardPort.native",
        {trace::String("peer.hostname", host_), trace::Int64("peer.port", port_)});
    log_.Info("Opening Port Forward channel");
    if (!client_) return errors::Fail(errors::New("sshclient: no previous hop to forward through"));
    // Opened for the peer to connect: the name is resolved over there, and
    // the request names no originator of ours.
    ssh::TCPIPData open{host_, port_, "0.0.0.0", 0};
    auto ch = client_->OpenChannel(ctx::Background(), ssh::kChannelDirectTCPIP, open.Marshal());
    if (!ch) {
      if (auto refused = errors::As<ssh::OpenError>(ch.error())) {
        log_.Error("Port Forward failed", logfields::Error(ch.error()),
                   slog::String("remoteReason", ssh::OpenFailureText(refused->Reason)),
                   slog::String("remoteMsg", refused->Message));
      } else {
        log_.Error("Port Forward failed", logfields::Error(ch.error()));
      }
      span->End();
      Close();
      return errors::Fail(ch.error());
    }
    {
      std::lock_guard lock(mu_);
      ch_ = *ch;
    }
    log_.Info("Native Port Forward opened", slog::String("host", host_),
              slog::Int64("port", port_));
    span->End();
    return {};
  }

  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    auto ch = Channel();
    if (!ch) return errors::Fail(ErrNotConnected());
    return ch->Read(c, buf);
  }
  errors::Status Write(const ctx::Context& c, ssh::ByteView data) override {
    auto ch = Channel();
    if (!ch) return errors::Fail(ErrNotConnected());
    return ch->Write(c, data);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    log_.Info("Close");
    if (auto ch = Channel()) {
      auto [c, cancel] = ctx::WithTimeout(ctx::Background(), ssh::kDisconnectTimeout);
      (void)ch->Close(c);
      cancel();
    }
    if (client_) client_->Close();
  }

  // A channel has no local address of its own and no deadlines. Its remote
  // end is what was dialled (the IP only when dialled by address): the
  // host-key check looks the host up under that port.
  netaddr::Addr LocalAddr() const override { return netaddr::Addr::TCP("0.0.0.0", 0); }
  netaddr::Addr RemoteAddr() const override {
    return netaddr::Addr::TCP(netaddr::ParseIP(host_).value_or(""), uint16_t(port_));
  }
  errors::Status SetDeadline(ctx::TimePoint) override { return Refuse(); }
  errors::Status SetReadDeadline(ctx::TimePoint) override { return Refuse(); }
  errors::Status SetWriteDeadline(ctx::TimePoint) override { return Refuse(); }

 private:
  std::shared_ptr<ssh::Channel> Channel() {
    std::lock_guard lock(mu_);
    return ch_;
  }
  errors::Status Refuse() {
    if (!Channel()) return errors::Fail(ErrNotConnected());
    return errors::Fail(errors::New(kChannelDeadlineError));
  }

  const std::shared_ptr<ssh::Client> client_;
  const std::string host_;
  const uint32_t port_;
  const slog::Logger log_;
  std::mutex mu_;
  std::shared_ptr<ssh::Channel> ch_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<PortForwarder> ForwardPortNative(std::shared_ptr<ssh::Client> client,
                                                 std::string host, uint32_t port) {
  return std::make_shared<ForwardedConn>(std::move(client), std::move(host), port);
}

errors::Result<std::shared_ptr<PortForwarder>> ForwardPort(std::shared_ptr<ssh::Client> client,
                                                           std::string host, uint32_t port,
                                                           std::string_view method) {
  if (method.empty() || method == kMethodNative) {
    return ForwardPortNative(std::move(client), std::move(host), port);
  }
  if (method == kMethodNC || method == kMethodNetcat) {
    return ForwardPortNetcat(std::move(client), std::move(host), port);
  }
  return errors::Fail(errors::New("invalid port forward method: " + std::string(method)));
}

}  // namespace local::sshclient
