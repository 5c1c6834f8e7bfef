#include "local/clientproxy/clientproxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <variant>

#include "conc/chan.h"
#include "conc/thread.h"
#include "errors/syserr.h"
#include "logfields/logfields.h"
#include "netaddr/netaddr.h"
#include "peercred/peercred.h"
#include "sysfd/sysfd.h"
#include "utils/ugrpc/tls.h"

namespace local::clientproxy {

const errors::Error& ErrNotListening() {
  static const errors::Error e = errors::New("ClientProxy is not yet listening");
  return e;
}

const errors::Error& ErrAcceptTimeout() {
  static const errors::Error e = errors::New("Timed out waiting for proxy conn");
  return e;
}

namespace {

// Pending connections the kernel holds before accept; the proxy takes one.
constexpr int kListenBacklog = 16;

class LoopbackListener final : public Listener {
 public:
  LoopbackListener(sysfd::Fd fd, sysfd::Fd wake, std::string addr)
      : fd_(std::move(fd)), wake_(std::move(wake)), addr_(std::move(addr)) {}
  ~LoopbackListener() override { Close(); }

  errors::Result<std::shared_ptr<TCPConn>> Accept() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return errors::Fail(Closed());
      ++active_;
    }
    auto r = AcceptOne();
    std::lock_guard lk(mu_);
    if (--active_ == 0) idle_.notify_all();
    return r;
  }

  void Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    idle_.wait(lk, [&] { return active_ == 0; });
    // Connections still in the backlog are reset with it.
    fd_.Reset();
  }

  std::string Addr() const override { return addr_; }

 private:
  errors::Error Closed() const {
    return errors::Errorf("accept tcp %s: %w", addr_, stream::ErrClosed());
  }

  errors::Result<std::shared_ptr<TCPConn>> AcceptOne() {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(errors::SyscallErrno("poll", errno));
      }
      if (p[1].revents != 0) return errors::Fail(Closed());
      if (p[0].revents == 0) continue;
      const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return errors::Fail(errors::Errorf("accept tcp %s: %w", addr_, errors::FromErrno(errno)));
      }
      // The viewer's frames are small and answered: Nagle's algorithm would
      // hold each one back until the previous is acknowledged.
      (void)netaddr::SetNoDelay(fd);
      std::string remote = netaddr::PeerOf(fd).String();
      auto conn = stream::FdConn::FromSocket(fd);
      if (!conn) return errors::Fail(conn.error());
      return std::make_shared<TCPConn>(std::move(*conn), std::move(remote));
    }
  }

  sysfd::Fd fd_;
  sysfd::Fd wake_;
  const std::string addr_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
};

}  // namespace

namespace detail {

// What the accept task found: the viewer's connection or the accept error.
// Room for the one result, so the task never waits for a reader.
struct AcceptQueue {
  conc::Chan<std::variant<std::shared_ptr<TCPConn>, errors::Error>> results{1};
};

}  // namespace detail

errors::Status TCPConn::SetOption(int level, int name, int value, const char* what) {
  return conn_->WithFd([&](int fd) -> errors::Status {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
      return errors::Fail(errors::SyscallErrno(std::string("setsockopt ") + what, errno));
    }
    return {};
  });
}

errors::Status TCPConn::SetReadBuffer(int bytes) {
  return SetOption(SOL_SOCKET, SO_RCVBUF, bytes, "SO_RCVBUF");
}

errors::Status TCPConn::SetWriteBuffer(int bytes) {
  // The send buffer keeps what the peer has not acknowledged, and a
  // receiver acknowledges at once only after two full segments; with less
  // room than that the sender stalls for its delayed acknowledgement, some
  // 40 ms each time. A loopback segment here grows to about 64 KiB, more
  // than the buffer the relay asks for. The size the connection reports
  // when it is new is at most half the peer's first window; asking for two
  // of those gets room for two full segments, as the kernel doubles the
  // size it is asked for. (More room than that measured slower.)
  int segment = 0;
  socklen_t len = sizeof segment;
  (void)conn_->WithFd([&](int fd) -> errors::Status {
    if (::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, &len) != 0) segment = 0;
    return {};
  });
  return SetOption(SOL_SOCKET, SO_SNDBUF, std::max(bytes, 2 * segment), "SO_SNDBUF");
}

errors::Status TCPConn::SetKeepAlive(bool on) {
  return SetOption(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "SO_KEEPALIVE");
}

errors::Result<uid_t> TCPConn::PeerUid() {
  uid_t uid = 0;
  auto s = conn_->WithFd([&](int fd) -> errors::Status {
    auto owner = peercred::PeerOwner(fd);
    if (!owner) return errors::Fail(owner.error());
    uid = *owner;
    return {};
  });
  if (!s) return errors::Fail(s.error());
  return uid;
}

errors::Result<LocalListener> OpenLocalListener() {
  sysfd::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errors::Fail(errors::SyscallErrno("socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return errors::Fail(errors::Errorf("listen tcp 127.0.0.1:0: %w", errors::FromErrno(errno)));
  }
  sysfd::Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return errors::Fail(errors::SyscallErrno("eventfd", errno));
  const netaddr::Addr local = netaddr::LocalOf(fd.get());
  LocalListener out;
  out.port = local.port;
  out.listener = std::make_shared<LoopbackListener>(std::move(fd), std::move(wake), local.String());
  slog::Default().Debug("Client listening", slog::String("addr", local.String()));
  return out;
}

ClientProxy::ClientProxy(ProxyType type, std::shared_ptr<TransportClient> client,
                         std::shared_ptr<ProxyTunnel> gateway)
    : type_(type),
      client_(std::move(client)),
      gateway_(std::move(gateway)),
      peer_owner_([](TCPConn& c) { return c.PeerUid(); }),
      log_(slog::Default()) {}

ClientProxy::~ClientProxy() {
  // The accept task waits on the listener; the launcher closes it when its
  // launch ends, and so does this.
  CloseListener();
  if (accept_.joinable()) accept_.join();
  relay_.Join();
}

std::unique_ptr<ClientProxy> NewRDPClientProxy(std::shared_ptr<TransportClient> client) {
  return std::unique_ptr<ClientProxy>(
      new ClientProxy(ProxyType::kRDPTunnel, std::move(client), nullptr));
}

std::unique_ptr<ClientProxy> NewGatewayClientProxy(std::shared_ptr<ProxyTunnel> gateway) {
  return std::unique_ptr<ClientProxy>(
      new ClientProxy(ProxyType::kGateway, nullptr, std::move(gateway)));
}

ClientProxy& ClientProxy::UseListener(std::shared_ptr<Listener> l) {
  listener_ = std::move(l);
  return *this;
}

void ClientProxy::CloseListener() {
  if (listener_) listener_->Close();
}

void ClientProxy::AcceptTask(std::shared_ptr<Listener> l, std::shared_ptr<detail::AcceptQueue> q) {
  const uid_t self = ::geteuid();
  for (;;) {
    auto conn = l->Accept();
    if (!conn) {
      l->Close();
      q->results.TrySend(conn.error());
      return;
    }
    auto owner = peer_owner_(**conn);
    if (owner && *owner == self) {
      // No second viewer can connect: the port is gone before the relay
      // starts.
      l->Close();
      q->results.TrySend(*conn);
      return;
    }
    if (owner) {
      log_.Warn("Refused a proxy connection of another user",
                slog::String("remoteAddress", (*conn)->RemoteAddr()),
                slog::Int64("uid", int64_t(*owner)), slog::Int64("expectedUid", int64_t(self)));
    } else {
      log_.Warn("Refused a proxy connection of an unknown user",
                slog::String("remoteAddress", (*conn)->RemoteAddr()),
                logfields::Error(owner.error()));
    }
    (void)(*conn)->Close();
  }
}

errors::Status ClientProxy::ServeOnce(const ctx::Context& c) {
  if (!listener_) return errors::Fail(ErrNotListening());
  if (served_) return errors::Fail(errors::New("ClientProxy has served already"));
  served_ = true;
  auto q = std::make_shared<detail::AcceptQueue>();
  if (auto st = conc::StartThreadInto(accept_, [this, l = listener_, q] { AcceptTask(l, q); }); !st)
    return errors::Fail(errors::Errorf("cannot start the accept task: %w", st.error()));

  auto [wait, cancel] = ctx::WithTimeout(c, accept_wait_);
  auto got = q->results.Recv(wait);
  cancel();
  if (!got) {
    // The accept task goes on until the listener is closed.
    if (c.Done()) return errors::Fail(c.Err());
    return errors::Fail(ErrAcceptTimeout());
  }
  if (auto* err = std::get_if<errors::Error>(&*got)) {
    log_.Error("Error handling connection", logfields::Error(*err));
    return errors::Fail(*err);
  }
  auto conn = std::get<std::shared_ptr<TCPConn>>(std::move(*got));
  if (type_ == ProxyType::kRDPTunnel) {
    handleRDPConnection(conn);
    return {};
  }
  return handleGatewayConnection(conn);
}

void ClientProxy::handleRDPConnection(const std::shared_ptr<TCPConn>& conn) {
  log_.Debug("handling RDP connection", slog::String("remoteAddress", conn->RemoteAddr()));
  if (auto s = client_->ProxyRDP(conn); !s) {
    log_.Error("error transporting RDP", logfields::Error(s.error()));
  }
}

errors::Status ClientProxy::handleGatewayConnection(const std::shared_ptr<TCPConn>& conn) {
  log_.Debug("handling connection via gateway", slog::String("remoteAddress", conn->RemoteAddr()));
  return transport(conn, gateway_, relay_, log_);
}

}  // namespace local::clientproxy
