#include "utils/ugrpc/server.h"

#include <google/protobuf/stubs/logging.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "logfields/logfields.h"
#include "netaddr/netaddr.h"
#include "peercred/peercred.h"
#include "rpcstatus/rpcstatus.h"
#include "slog/slog.h"
#include "urlparse/urlparse.h"
#include "utils/ugrpc/library.h"

namespace utils::ugrpc {

namespace {

// The message library reports each message it refuses to decode (text
// that is not UTF-8, for one) on standard error, a line per message that
// any client can make the server write. The refusal reaches the caller as
// the call's status, so the line is only a detail for the debug log. Set
// before main, as the library asks, while the process has one thread.
void ForwardProtobufLog(google::protobuf::LogLevel level, const char* file, int line,
                        const std::string& message) {
  slog::Default().Log(
      level == google::protobuf::LOGLEVEL_FATAL ? slog::Level::kError : slog::Level::kDebug,
      message, slog::String("component", "protobuf"), slog::String("file", file ? file : ""),
      slog::Int64("line", line));
}

[[maybe_unused]] const bool kProtobufLogRouted = [] {
  google::protobuf::SetLogHandler(&ForwardProtobufLog);
  return true;
}();

}  // namespace

// Received and HeardStream are not file-local: Server::Connection, a class
// with linkage, holds a HeardStream, and in a combined unit GCC takes this
// file for a header and warns of a file-local type inside such a class
// (-Wsubobject-linkage).
namespace detail {

// A stream that can tell whether its peer has sent a byte, read or not.
class Received {
 public:
  virtual ~Received() = default;
  virtual bool HasReceived() const = 0;
};

}  // namespace detail

using detail::Received;

namespace {

// An accepted TCP connection with its peer's address.
class TCPStream final : public ssh::Stream, public PeerAddressed, public Received {
 public:
  TCPStream(std::shared_ptr<ssh::Stream> s, int fd, std::string remote)
      : s_(std::move(s)), fd_(fd), remote_(std::move(remote)) {}
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    return s_->Read(c, buf);
  }
  errors::Status Write(const ctx::Context& c, ssh::ByteView data) override {
    return s_->Write(c, data);
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    s_->Close();
  }
  std::string RemoteAddr() const override { return remote_; }
  // The kernel's count of bytes received: bytes a reader has just taken
  // still count, so the answer holds at every moment of a handshake's read,
  // whatever the scheduler does to its thread. Bytes waiting to be read
  // where the count is not kept. The descriptor is the stream's until it is
  // closed; it is not looked at after that, when its number may be another
  // file's.
  bool HasReceived() const override {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
      return info.tcpi_bytes_received > 0;
    }
    uint8_t b;
    return ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

 private:
  std::shared_ptr<ssh::Stream> s_;
  const int fd_;
  std::string remote_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

class TCPListener : public Listener {
 public:
  TCPListener(int fd, ListenOptions opts) : fd_(fd), opts_(opts) {
    std::tie(ctx_, cancel_) = ctx::WithCancel(ctx::Background());
  }
  ~TCPListener() override {
    Close();
    ::close(fd_);
  }

  errors::Result<std::shared_ptr<ssh::Stream>> Accept(const ctx::Context& c) override {
    auto own = ctx_.DoneFd();
    auto theirs = c.DoneFd();
    if (!own) return errors::Fail(own.error());
    if (!theirs) return errors::Fail(theirs.error());
    for (;;) {
      if (ctx_.Done()) return errors::Fail(errors::New("accept: listener closed"));
      if (c.Done()) return errors::Fail(c.Err());
      pollfd p[3] = {{fd_, POLLIN, 0}, {*own, POLLIN, 0}, {*theirs, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 && errno != EINTR) {
        return errors::Fail(errors::SyscallErrno("poll", errno));
      }
      if (p[0].revents == 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return errors::Fail(errors::SyscallErrno("accept", errno));
      }
      std::string remote = netaddr::PeerOf(conn).String();
      if (opts_.SameUserOnly) {
        if (auto st = peercred::CheckSameUser(conn); !st) {
          slog::Default().Warn("grpc server: refused a connection", logfields::Error(st.error()),
                               slog::String("listenAddress", Addr()));
          ::close(conn);
          continue;
        }
      }
      (void)netaddr::SetNoDelay(conn);
      auto s = ssh::NewFdStream(conn, conn, true);
      if (!s) {
        ::close(conn);
        return errors::Fail(s.error());
      }
      return std::shared_ptr<ssh::Stream>(std::make_shared<TCPStream>(*s, conn, std::move(remote)));
    }
  }

  void Close() override { cancel_(); }

  std::string Addr() const override { return netaddr::LocalOf(fd_).String(); }

 private:
  int fd_;
  ListenOptions opts_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
};

std::string PeerKey(int fd) { return "fd:" + std::to_string(fd); }

}  // namespace

namespace detail {

// Tells whether the peer has sent something. A connection still silent in
// its handshake is the first given up when the handshakes fill their pool:
// a client starts its handshake the moment it connects. Where the stream
// knows (TCP), bytes received count whether or not the handshake's thread
// has read them, so that the answer does not wait for that thread to run.
class HeardStream final : public ssh::Stream {
 public:
  explicit HeardStream(std::shared_ptr<ssh::Stream> s)
      : s_(std::move(s)), received_(dynamic_cast<const Received*>(s_.get())) {}
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    auto n = s_->Read(c, buf);
    if (n && *n > 0 && !heard_.load(std::memory_order_relaxed)) heard_ = true;
    return n;
  }
  errors::Status Write(const ctx::Context& c, ssh::ByteView data) override {
    return s_->Write(c, data);
  }
  void Close() override { s_->Close(); }
  bool Heard() const { return heard_ || (received_ && received_->HasReceived()); }

 private:
  std::shared_ptr<ssh::Stream> s_;
  const Received* received_;
  std::atomic<bool> heard_{false};
};

}  // namespace detail

using detail::HeardStream;

namespace {

std::string RemoteOf(ssh::Stream* s) {
  auto* a = dynamic_cast<PeerAddressed*>(s);
  return a ? a->RemoteAddr() : "";
}

}  // namespace

errors::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& hostport,
                                                    ListenOptions opts) {
  auto hp = urlparse::SplitHostPort(hostport);
  if (!hp) return errors::Fail(hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const std::string port = hp->Port.empty() ? "0" : hp->Port;
  if (int rc =
          ::getaddrinfo(hp->Host.empty() ? nullptr : hp->Host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return errors::Fail(errors::New("listen tcp " + hostport + ": " + gai_strerror(rc)));
  }
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::freeaddrinfo(res);
    if (fd >= 0) ::close(fd);
    return errors::Fail(errors::Errorf("listen tcp %s: %w", hostport, errors::FromErrno(err)));
  }
  ::freeaddrinfo(res);
  return std::unique_ptr<Listener>(new TCPListener(fd, opts));
}

grpc::Status ToStatus(const errors::Error& err) {
  if (err.IsNil()) return grpc::Status::OK;
  if (auto s = errors::As<rpcstatus::Status>(err)) {
    return grpc::Status(static_cast<grpc::StatusCode>(s->code), s->message);
  }
  if (errors::Is(err, ctx::Canceled())) {
    return grpc::Status(grpc::StatusCode::CANCELLED, err.Message());
  }
  if (errors::Is(err, ctx::DeadlineExceeded())) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.Message());
  }
  // A call the process had no thread for: the client may try again later.
  if (errors::Is(err, conc::ErrThreadNotStarted())) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

struct Server::Connection {
  std::thread thread;
  std::unique_ptr<Conn> conn;
  std::weak_ptr<HeardStream> raw;  // to end a handshake early or at Shutdown
  std::string from;                // the peer's address, when known
  std::string key;
  std::shared_ptr<const AuthInfo> info;
  // Set under mu_: through the handshake (or without one) and counted
  // among the served; or given up in its handshake to make room.
  bool served = false;
  bool dropped = false;
  std::atomic<bool> done{false};  // the handshake thread has returned
  bool Live() const;
  bool Silent() const {
    auto r = raw.lock();
    return r && !r->Heard();
  }
};

Server::Server(std::unique_ptr<grpc::Server> server,
               std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues, ServerOptions opts)
    : queues_(std::move(queues)), server_(std::move(server)), opts_(std::move(opts)) {
  std::tie(ctx_, cancel_) = ctx::WithCancel(ctx::Background());
}

errors::Result<std::unique_ptr<Server>> Server::New(const std::vector<grpc::Service*>& services,
                                                    ServerOptions opts) {
  if (opts.MaxCallThreads > 0 && (opts.MaxStreamsPerConnection <= 0 ||
                                  opts.MaxStreamsPerConnection > opts.MaxCallThreads / 2)) {
    return errors::Fail(errors::Errorf(
        "grpc: %d calls per connection with %d call threads: one connection could take them all",
        int64_t(opts.MaxStreamsPerConnection), int64_t(opts.MaxCallThreads)));
  }
  PrepareLibrary();
  grpc::ServerBuilder builder;
  for (auto* s : services) builder.RegisterService(s);
  // The share is not sent as HTTP/2's setting of concurrent streams: the
  // library holds a client to that only once the client has acknowledged
  // it, and ends the whole connection when a client's count and its own
  // differ for a moment (a stream the client has cancelled), as they do
  // in normal use. AdmitCall refuses the one call instead.
  if (opts.MaxCallThreads > 0) {
    grpc::ResourceQuota quota("ugrpc-server");
    quota.SetMaxThreads(opts.MaxCallThreads);
    builder.SetResourceQuota(quota);
  }
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  for (size_t i = 0; i < opts.CompletionQueues; i++) queues.push_back(builder.AddCompletionQueue());
  auto server = builder.BuildAndStart();
  if (!server) {
    // Never polled, so shut and empty at once.
    for (auto& q : queues) {
      q->Shutdown();
      void* tag;
      bool ok;
      while (q->Next(&tag, &ok)) {
      }
    }
    return errors::Fail(errors::New("grpc: the server could not be started"));
  }
  return std::unique_ptr<Server>(new Server(std::move(server), std::move(queues), std::move(opts)));
}

Server::~Server() { Shutdown(); }

// Whether a connection still holds anything: its handshake thread or its
// relay.
bool Server::Connection::Live() const { return !done || (conn && !conn->Ended()); }

Server::Held Server::HoldingLocked() const {
  Held h;
  for (auto& c : conns_) {
    if (c->served) {
      h.Served += c->Live() ? 1 : 0;
    } else if (!c->dropped && !c->done) {
      ++h.Handshakes;
      h.Silent += c->Silent() ? 1 : 0;
    }
  }
  return h;
}

Server::Held Server::Holding() const {
  std::lock_guard lk(mu_);
  return HoldingLocked();
}

void Server::ReapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    Connection& c = **it;
    if (c.Live()) {
      ++it;
      continue;
    }
    if (c.thread.joinable()) c.thread.join();
    if (c.conn) c.conn->Close();
    if (auto a = auth_.find(c.key); a != auth_.end() && a->second.info == c.info) auth_.erase(a);
    it = conns_.erase(it);
  }
}

void Server::RefusedLocked(bool handshake, const std::string& from) {
  ++(handshake ? dropped_ : refused_);
  const auto now = std::chrono::steady_clock::now();
  if (logged_ && now - *logged_ < kRefusalLogInterval) return;
  logged_ = now;
  LogRefusalsLocked(from);
}

void Server::LogRefusalsLocked(const std::string& from) {
  slog::Default().Warn(std::string(kRefusedAtLimit), slog::String("remoteAddress", from),
                       slog::Uint64("limit", opts_.MaxConnections),
                       slog::Uint64("handshakeLimit", opts_.MaxHandshakes),
                       slog::Uint64("refused", refused_),
                       slog::Uint64("handshakesDropped", dropped_));
  refused_ = dropped_ = 0;
}

void Server::ServeConn(std::shared_ptr<ssh::Stream> raw) {
  const std::string from = RemoteOf(raw.get());
  std::lock_guard lk(mu_);
  if (down_) {
    raw->Close();
    return;
  }
  ReapLocked();
  const Held held = HoldingLocked();
  if (opts_.MaxConnections > 0 && held.Served >= opts_.MaxConnections) {
    RefusedLocked(false, from);
    raw->Close();
    return;
  }
  if (opts_.Creds && opts_.MaxHandshakes > 0 && held.Handshakes >= opts_.MaxHandshakes) {
    // Oldest first, the connections being in the order they came.
    Connection* oldest = nullptr;
    Connection* oldest_silent = nullptr;
    for (auto& c : conns_) {
      if (c->served || c->dropped || c->done) continue;
      if (!oldest) oldest = c.get();
      if (c->Silent()) {
        oldest_silent = c.get();
        break;
      }
    }
    Connection* victim = oldest_silent ? oldest_silent : oldest;
    victim->dropped = true;
    if (auto r = victim->raw.lock()) r->Close();
    RefusedLocked(true, victim->from);
  }
  auto conn = std::make_unique<Connection>();
  conn->from = from;
  // Without a handshake a connection is served from the start.
  conn->served = opts_.Creds == nullptr;
  auto heard = std::make_shared<HeardStream>(std::move(raw));
  conn->raw = heard;
  raw = heard;
  Connection* p = conn.get();
  auto t = conc::StartThread([this, p, raw] { Handle(p, raw); });
  if (!t) {
    // This connection alone is turned away; the listener goes on.
    slog::Default().Error("grpc server: no thread for a connection", logfields::Error(t.error()));
    raw->Close();
    return;
  }
  p->thread = std::move(*t);
  conns_.push_back(std::move(conn));
}

void Server::Handle(Connection* c, std::shared_ptr<ssh::Stream> raw) {
  struct Done {
    Connection* c;
    ~Done() { c->done = true; }
  } mark{c};
  std::unique_ptr<Conn> conn;
  if (opts_.Creds) {
    auto [hc, cancel] = ctx::WithTimeout(ctx_, opts_.HandshakeTimeout);
    auto hs = opts_.Creds->ServerHandshake(hc, raw);
    cancel();
    if (!hs) {
      slog::Default().Debug("grpc server: handshake failed", logfields::Error(hs.error()));
      return;
    }
    conn = std::move(*hs);
    std::lock_guard lk(mu_);
    if (c->dropped || down_ ||
        (opts_.MaxConnections > 0 && HoldingLocked().Served >= opts_.MaxConnections)) {
      if (!c->dropped && !down_) RefusedLocked(false, c->from);
      conn->Close();
      return;
    }
    c->served = true;
  } else {
    conn = PlainConn(raw);
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    conn->Close();
    return;
  }
  if (!conn->Relay(pair[0])) {
    ::close(pair[1]);
    conn->Close();
    return;
  }
  std::lock_guard lk(mu_);
  c->conn = std::move(conn);
  if (down_) {
    ::close(pair[1]);
    c->conn->Close();
    return;
  }
  c->key = PeerKey(pair[1]);
  AuthInfo info = c->conn->Info();
  info.RemoteAddr = c->from;
  c->info = std::make_shared<const AuthInfo>(std::move(info));
  auth_[c->key] = Peer{c->info, std::make_shared<std::atomic<int>>(0)};
  // The library owns pair[1] from here on.
  grpc::AddInsecureChannelFromFd(server_.get(), pair[1]);
}

errors::Status Server::Serve(const ctx::Context& c, Listener& l) {
  auto reg = ctx_.OnDone([&l] { l.Close(); });
  for (;;) {
    auto s = l.Accept(c);
    if (!s) {
      l.Close();
      if (c.Done() || ctx_.Done()) return {};
      return errors::Fail(s.error());
    }
    ServeConn(*s);
  }
}

std::shared_ptr<const AuthInfo> Server::AuthInfoOf(const grpc::ServerContextBase& call) const {
  std::lock_guard lk(mu_);
  auto it = auth_.find(call.peer());
  return it == auth_.end() ? nullptr : it->second.info;
}

Server::CallSlot Server::AdmitCall(const grpc::ServerContextBase& call) const {
  std::shared_ptr<std::atomic<int>> calls;
  {
    std::lock_guard lk(mu_);
    if (auto it = auth_.find(call.peer()); it != auth_.end()) calls = it->second.calls;
  }
  if (!calls) return std::make_shared<int>(0);
  const int limit = opts_.MaxStreamsPerConnection;
  if (limit > 0) {
    int n = calls->load();
    do {
      if (n >= limit) return nullptr;
    } while (!calls->compare_exchange_weak(n, n + 1));
  } else {
    ++*calls;
  }
  return std::shared_ptr<void>(calls.get(), [calls](void*) { --*calls; });
}

void Server::Shutdown() {
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lk(mu_);
    if (down_) return;
    down_ = true;
    cancel_();
    if (refused_ + dropped_ > 0) LogRefusalsLocked("");
    for (auto& c : conns_) {
      if (auto raw = c->raw.lock()) raw->Close();
    }
  }
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
    auth_.clear();
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    if (c->conn) c->conn->Close();
  }
  server_->Wait();
}

}  // namespace utils::ugrpc
