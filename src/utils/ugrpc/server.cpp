#include "utils/ugrpc/server.h"

#include <google/protobuf/stubs/logging.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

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

// An accepted TCP connection with its peer's address.
class TCPStream final : public ssh::Stream, public PeerAddressed {
 public:
  TCPStream(std::shared_ptr<ssh::Stream> s, std::string remote)
      : s_(std::move(s)), remote_(std::move(remote)) {}
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    return s_->Read(c, buf);
  }
  errors::Status Write(const ctx::Context& c, ssh::ByteView data) override {
    return s_->Write(c, data);
  }
  void Close() override { s_->Close(); }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<ssh::Stream> s_;
  std::string remote_;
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
      return std::shared_ptr<ssh::Stream>(std::make_shared<TCPStream>(*s, std::move(remote)));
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
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

struct Server::Connection {
  std::thread thread;
  std::unique_ptr<Conn> conn;
  std::weak_ptr<ssh::Stream> raw;  // to end a handshake at Shutdown
  std::string key;
  std::shared_ptr<const AuthInfo> info;
  std::atomic<bool> done{false};  // the handshake thread has returned
};

Server::Server(std::unique_ptr<grpc::Server> server,
               std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues, ServerOptions opts)
    : queues_(std::move(queues)), server_(std::move(server)), opts_(std::move(opts)) {
  std::tie(ctx_, cancel_) = ctx::WithCancel(ctx::Background());
}

errors::Result<std::unique_ptr<Server>> Server::New(const std::vector<grpc::Service*>& services,
                                                    ServerOptions opts) {
  PrepareLibrary();
  grpc::ServerBuilder builder;
  for (auto* s : services) builder.RegisterService(s);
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

void Server::ReapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    Connection& c = **it;
    if (!c.done || (c.conn && !c.conn->Ended())) {
      ++it;
      continue;
    }
    if (c.thread.joinable()) c.thread.join();
    if (c.conn) c.conn->Close();
    if (auto a = auth_.find(c.key); a != auth_.end() && a->second == c.info) auth_.erase(a);
    it = conns_.erase(it);
  }
}

void Server::ServeConn(std::shared_ptr<ssh::Stream> raw) {
  std::lock_guard lk(mu_);
  if (down_) {
    raw->Close();
    return;
  }
  ReapLocked();
  if (opts_.MaxConnections > 0 && conns_.size() >= opts_.MaxConnections) {
    std::string from;
    if (auto* a = dynamic_cast<PeerAddressed*>(raw.get())) from = a->RemoteAddr();
    slog::Default().Warn(std::string(kRefusedAtLimit), slog::String("remoteAddress", from),
                         slog::Uint64("limit", opts_.MaxConnections));
    raw->Close();
    return;
  }
  auto conn = std::make_unique<Connection>();
  conn->raw = raw;
  Connection* p = conn.get();
  try {
    p->thread = std::thread([this, p, raw] { Handle(p, raw); });
  } catch (const std::system_error& e) {
    slog::Default().Error("grpc server: no thread for a connection",
                          slog::String("error", e.what()));
    raw->Close();
    return;
  }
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
  if (auto* a = dynamic_cast<PeerAddressed*>(raw.get())) info.RemoteAddr = a->RemoteAddr();
  c->info = std::make_shared<const AuthInfo>(std::move(info));
  auth_[c->key] = c->info;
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
  return it == auth_.end() ? nullptr : it->second;
}

void Server::Shutdown() {
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lk(mu_);
    if (down_) return;
    down_ = true;
    cancel_();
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
