#include "utils/ugrpc/client.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "errors/syserr.h"
#include "netaddr/netaddr.h"
#include "rpcstatus/rpcstatus.h"
#include "urlparse/urlparse.h"
#include "utils/ugrpc/library.h"
#include "version/version.h"

namespace utils::ugrpc {

namespace {

errors::Error Unavailable(const errors::Error& err) {
  return rpcstatus::New(rpcstatus::Code::kUnavailable, err.Message());
}

// A stream dialled at its first use. The TLS client makes its hello (the
// context, the keys) before it writes anything, and that set-up costs a
// loaded machine milliseconds: done after the dial, the connection would
// sit silent at the server all that time, and a server that gives up
// silent connections first when a storm of them fills its handshakes
// would give up this one. Dialled by the hello's write, the connection
// carries its first bytes from the moment it exists.
class DialedAtFirstUse final : public ssh::Stream {
 public:
  using Dial = std::function<errors::Result<std::shared_ptr<ssh::Stream>>(const ctx::Context&)>;
  explicit DialedAtFirstUse(Dial dial) : dial_(std::move(dial)) {}

  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    auto s = Get(c);
    if (!s) return errors::Fail(s.error());
    return (*s)->Read(c, buf);
  }
  errors::Status Write(const ctx::Context& c, ssh::ByteView data) override {
    auto s = Get(c);
    if (!s) return errors::Fail(s.error());
    return (*s)->Write(c, data);
  }
  void Close() override {
    std::shared_ptr<ssh::Stream> s;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      s = s_;
    }
    if (s) s->Close();
  }

 private:
  errors::Result<std::shared_ptr<ssh::Stream>> Get(const ctx::Context& c) {
    // Set once, never changed after: the relay's reads and writes take no
    // lock.
    if (dialed_.load(std::memory_order_acquire)) return s_;
    // One dial, whichever of a Read and a Write comes first.
    std::lock_guard dl(dial_mu_);
    {
      std::lock_guard lk(mu_);
      if (closed_) return errors::Fail(ssh::ErrStreamClosed());
      if (s_) return s_;
      if (!dial_err_.IsNil()) return errors::Fail(dial_err_);
    }
    auto s = dial_(c);
    if (s && !*s) s = errors::Fail(errors::New("dialer returned no connection"));
    std::lock_guard lk(mu_);
    if (!s) {
      dial_err_ = s.error();
      return s;
    }
    s_ = *s;
    dialed_.store(true, std::memory_order_release);
    if (closed_) {
      s_->Close();
      return errors::Fail(ssh::ErrStreamClosed());
    }
    return s_;
  }

  const Dial dial_;
  std::mutex dial_mu_;  // held through the dial
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<ssh::Stream> s_;
  std::atomic<bool> dialed_{false};
  errors::Error dial_err_;
};

}  // namespace

DialOption WithTransportCredentials(std::shared_ptr<TransportCredentials> creds) {
  return [creds = std::move(creds)](DialOptions& o) { o.Creds = creds; };
}

DialOption UserAgent(const std::string& name) {
  return [ua = "vdk-" + name + "/" + version::Version()](DialOptions& o) { o.UserAgent = ua; };
}

DialOption DefaultKeepAliveParams() {
  return [](DialOptions& o) {
    o.KeepAliveParams = KeepAlive{std::chrono::seconds(300), std::chrono::seconds(30), true};
  };
}

DialOption WithContextDialer(Dialer dial) {
  return [dial = std::move(dial)](DialOptions& o) { o.Dial = dial; };
}

errors::Result<std::shared_ptr<ssh::Stream>> DialTCP(const ctx::Context& c,
                                                     const std::string& hostport) {
  auto hp = urlparse::SplitHostPort(hostport);
  if (!hp) return errors::Fail(hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp->Host.c_str(), hp->Port.c_str(), &hints, &res); rc != 0) {
    return errors::Fail(errors::New("dial tcp " + hostport + ": " + gai_strerror(rc)));
  }
  errors::Error last = errors::New("dial tcp " + hostport + ": no address");
  auto done = c.DoneFd();
  if (!done) {
    ::freeaddrinfo(res);
    return errors::Fail(done.error());
  }
  for (addrinfo* a = res; a != nullptr && !c.Done(); a = a->ai_next) {
    const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = errors::SyscallErrno("socket", errno);
      continue;
    }
    // Connect without blocking, so the end of c ends the attempt.
    int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {*done, POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (p[1].revents != 0) {
        err = ECANCELED;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
    if (err != 0) {
      last = err == ECANCELED ? c.Err()
                              : errors::Errorf("dial tcp %s: %w", hostport,
                                               errors::SyscallErrno("connect", err));
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    // RPC frames are small and answered: each would otherwise wait for the
    // peer's delayed acknowledgement.
    (void)netaddr::SetNoDelay(fd);
    auto s = ssh::NewFdStream(fd, fd, true);
    if (!s) ::close(fd);
    return s;
  }
  ::freeaddrinfo(res);
  if (c.Done()) return errors::Fail(c.Err());
  return errors::Fail(last);
}

ClientConn::ClientConn(std::string target, std::vector<DialOption> opts)
    : target_(std::move(target)) {
  for (auto& o : opts) o(opts_);
}

ClientConn::~ClientConn() { Close(); }

void ClientConn::DropLocked() {
  channel_.reset();
  if (conn_) conn_->Close();
  conn_.reset();
}

errors::Result<std::shared_ptr<grpc::Channel>> ClientConn::Channel(const ctx::Context& c) {
  std::lock_guard lk(mu_);
  if (closed_)
    return errors::Fail(Unavailable(errors::New("grpc: the client connection is closing")));
  if (channel_ && conn_ && !conn_->Ended()) return channel_;
  DropLocked();
  auto dial = [dialer = opts_.Dial, target = target_](const ctx::Context& dc) {
    return dialer ? dialer(dc, target) : DialTCP(dc, target);
  };
  std::unique_ptr<Conn> conn;
  if (opts_.Creds) {
    auto hs = opts_.Creds->ClientHandshake(c, target_, std::make_shared<DialedAtFirstUse>(dial));
    if (!hs) return errors::Fail(Unavailable(hs.error()));
    conn = std::move(*hs);
  } else {
    auto raw = dial(c);
    if (!raw) return errors::Fail(Unavailable(raw.error()));
    if (!*raw) return errors::Fail(Unavailable(errors::New("dialer returned no connection")));
    conn = PlainConn(*raw);
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    conn->Close();
    return errors::Fail(Unavailable(errors::SyscallErrno("socketpair", errno)));
  }
  if (auto s = conn->Relay(pair[0]); !s) {
    ::close(pair[1]);
    conn->Close();
    return errors::Fail(Unavailable(s.error()));
  }
  PrepareLibrary();
  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target_);
  if (!opts_.UserAgent.empty()) args.SetUserAgentPrefix(opts_.UserAgent);
  if (opts_.KeepAliveParams) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, int(opts_.KeepAliveParams->Time.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, int(opts_.KeepAliveParams->Timeout.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS,
                opts_.KeepAliveParams->PermitWithoutStream ? 1 : 0);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  // The library owns pair[1] from here on.
  channel_ = grpc::CreateCustomInsecureChannelFromFd(target_, pair[1], args);
  conn_ = std::move(conn);
  return channel_;
}

void ClientConn::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  DropLocked();
}

CallContext::CallContext(const ctx::Context& c) {
  if (auto deadline = c.Deadline()) {
    const auto left = *deadline - ctx::Clock::now();
    rpc_.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // A deadline is the library's own to enforce (with its own status); only a
  // cancellation needs passing on.
  reg_ = c.OnDone([this, c] {
    if (!errors::Is(c.Err(), ctx::DeadlineExceeded())) rpc_.TryCancel();
  });
}

CallContext::~CallContext() { reg_.Reset(); }

errors::Error StatusError(const grpc::Status& status) {
  return rpcstatus::New(static_cast<rpcstatus::Code>(status.error_code()), status.error_message());
}

}  // namespace utils::ugrpc
