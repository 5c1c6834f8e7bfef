#include "local/portforward/portforward.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "local/portforward/channel_conn.h"
#include "logfields/logfields.h"
#include "netaddr/netaddr.h"
#include "peercred/peercred.h"
#include "slog/slog.h"
#include "ssh/connection_msgs.h"
#include "stream/fdconn.h"
#include "sysfd/sysfd.h"
#include "trace/trace.h"
#include "urlparse/urlparse.h"
#include "utils/copier.h"

namespace local::portforward {

namespace {

constexpr char kCopierName[] = "port_forward";
// Loopback only, on a port the system picks.
constexpr std::string_view kListenAddress = "127.0.0.1:0";

trace::Tracer Tracer() { return trace::GetTracerProvider()->GetTracer("vdk/local/portforward"); }

// A "direct-tcpip" channel to destination, named as the peer should reach
// it; the request names no originator of ours.
errors::Result<std::shared_ptr<ssh::Channel>> openDirect(const ctx::Context& c, ssh::Client& client,
                                                         const std::string& destination) {
  auto hp = urlparse::SplitHostPort(destination);
  if (!hp) return errors::Fail(hp.error());
  const long port = std::strtol(hp->Port.c_str(), nullptr, 10);
  if (hp->Port.empty() || hp->Port.find_first_not_of("0123456789") != std::string::npos ||
      port > 65535) {
    return errors::Fail(errors::New("invalid port in destination " + destination));
  }
  ssh::TCPIPData open{hp->Host, uint32_t(port), "0.0.0.0", 0};
  return client.OpenChannel(c, ssh::kChannelDirectTCPIP, open.Marshal());
}

class pfService final : public Service {
 public:
  pfService(std::shared_ptr<sshclient::Client> owner, std::shared_ptr<ssh::Client> dest_client,
            std::string destination, sysfd::Fd listener, std::string listen_address,
            std::shared_ptr<ssh::Channel> first)
      : id_(pfid()),
        log_(slog::Default().With(slog::Int64("pfid", id_))),
        owner_(std::move(owner)),
        destAddress_(std::move(destination)),
        destClient_(std::move(dest_client)),
        l_(std::move(listener)),
        listenAddress_(std::move(listen_address)),
        existingRemote_(std::move(first)) {}

  ~pfService() override {
    close();
    joinAll();
  }

  std::string ListenAddress() const override { return listenAddress_; }

  void Run(const ctx::Context& c) override {
    if (ran_.exchange(true)) return;
    auto [lc, cancel] = ctx::WithCancel(c);
    auto [ac, stop_accepting] = ctx::WithCancel(lc);
    auto listener = conc::StartThread([this, ac, lc] { runListener(ac, lc); });
    // Once the SSH connection has ended no channel can be opened: new
    // connections are refused (the listener stops) rather than accepted
    // and dropped, and the log says why.
    auto watcher = listener ? conc::StartThread([this, lc, stop = stop_accepting] {
      auto ended = destClient_->Wait(lc);
      if (lc.Done()) return;
      // Refused first, then said: whoever reads the record finds it so.
      stop();
      ::shutdown(l_.get(), SHUT_RDWR);
      log_.Error(kConnectionEndedText, logfields::Error(ended ? errors::Error() : ended.error()),
                 slog::String("listenAddress", listenAddress_));
    })
                            : errors::Result<std::thread>(errors::Fail(listener.error()));
    if (!watcher) {
      // Half a forward would take connections it cannot carry: none.
      log_.Error("PortForward: cannot serve the forward", logfields::Error(watcher.error()),
                 slog::String("listenAddress", listenAddress_));
      cancel();
    }
    lc.Wait();
    close();
    if (listener) listener->join();
    if (watcher) watcher->join();
    joinAll();
    cancel();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Accepts until ac ends; connections are served under c.
  void runListener(const ctx::Context& ac, const ctx::Context& c) {
    auto done_fd = ac.DoneFd();
    auto backoff = kAcceptBackoffFirst;
    while (!ac.Done()) {
      pollfd p[2] = {{l_.get(), POLLIN, 0}, {done_fd ? *done_fd : -1, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        acceptFailed(ac, errors::SyscallErrno("poll", errno), backoff);
        continue;
      }
      if (ac.Done()) break;
      if (p[0].revents == 0) continue;
      int fd = ::accept4(l_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (ac.Done()) break;
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        acceptFailed(ac, errors::SyscallErrno("accept", errno), backoff);
        continue;
      }
      backoff = kAcceptBackoffFirst;
      // What the forwarded program writes goes on at once, small or not.
      (void)netaddr::SetNoDelay(fd);
      auto conn = stream::FdConn::FromSocket(fd);
      if (!conn) {
        acceptFailed(ac, conn.error(), backoff);
        continue;
      }
      startTask(c, std::move(*conn));
    }
  }

  // Logs the failure and pauses, longer each time in a row, so a lasting
  // failure (out of descriptors) does not spin.
  void acceptFailed(const ctx::Context& c, const errors::Error& err,
                    std::chrono::milliseconds& backoff) {
    log_.Error("PortForward: Accept failed", logfields::Error(err),
               slog::String("listenAddress", listenAddress_));
    c.WaitFor(backoff);
    backoff = std::min(backoff * 2, kAcceptBackoffMax);
  }

  void startTask(const ctx::Context& c, std::shared_ptr<stream::FdConn> local) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(tasksMtx_);
    // Finished connections' threads are joined as new ones come, so a
    // long-running service holds only its live ones.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto started = conc::StartThread([this, c, local, done] {
      handleConn(c, local);
      done->store(true);
    });
    if (!started) {
      // This connection alone is turned away.
      log_.Error("PortForward: no thread for a connection", logfields::Error(started.error()),
                 slog::String("listenAddress", listenAddress_));
      (void)local->Close();
      return;
    }
    tasks_.push_back(Task{std::move(*started), done});
  }

  errors::Result<std::shared_ptr<ssh::Channel>> dialRemoteConn() {
    {
      std::lock_guard lock(existingRemoteMtx_);
      if (existingRemote_) return std::exchange(existingRemote_, nullptr);
    }
    {
      std::lock_guard lock(connsMtx_);
      if (closed_) return errors::Fail(stream::ErrClosed());
    }
    return openDirect(ctx::Background(), *destClient_, destAddress_);
  }

  void handleConn(const ctx::Context& c, std::shared_ptr<stream::FdConn> local) {
    // Anyone on this machine can connect to 127.0.0.1, and the channel goes
    // out over the user's own authenticated session: only the user's
    // programs are served. Checked before a channel is taken, so a refused
    // peer never uses up the one opened at set-up.
    if (auto st = local->WithFd([](int fd) { return peercred::CheckSameUser(fd); }); !st) {
      (void)local->Close();
      log_.Warn("PortForward: Refused a connection", logfields::Error(st.error()),
                slog::String("listenAddress", listenAddress_));
      return;
    }
    auto remote = dialRemoteConn();
    if (!remote) {
      (void)local->Close();
      log_.Error("PortForward: Dial destination failed", logfields::Error(remote.error()),
                 slog::String("destinationAddress", destAddress_));
      return;
    }
    std::shared_ptr<utils::Copier> copier =
        utils::NewCopier(c, pfid(), true, kCopierName, local, NewChannelConn(*remote), kCopierName);
    {
      std::unique_lock lock(connsMtx_);
      if (closed_) {
        lock.unlock();
        utils::CopierClose(*copier);
        return;
      }
      conns_.push_back(copier);
    }
    log_.Debug("PortForward: Started", slog::String("destinationAddress", destAddress_));
    utils::CopyData(*copier);
    copier->WaitGroup.Wait();
    if (auto err = utils::CopierGetError(*copier); !err.IsNil()) {
      log_.Error("PortForward: Failed copying data", logfields::Error(err),
                 slog::String("destinationAddress", destAddress_));
    }
    // Nothing flows any more in either direction: release the socket and
    // the channel now rather than when the service closes.
    {
      std::lock_guard lock(connsMtx_);
      conns_.remove(copier);
    }
    utils::CopierClose(*copier);
  }

  void close() {
    std::list<std::shared_ptr<utils::Copier>> conns;
    std::shared_ptr<ssh::Channel> first;
    {
      std::lock_guard lock(connsMtx_);
      if (closed_) return;
      log_.Debug("PortForwardService: Closing...");
      closed_ = true;
      conns.swap(conns_);
    }
    // The listener thread polls it; shutting it down wakes the poll, and
    // the descriptor itself goes once that thread has been joined.
    ::shutdown(l_.get(), SHUT_RDWR);
    {
      std::lock_guard lock(existingRemoteMtx_);
      first = std::move(existingRemote_);
    }
    // Every channel ends with the connection, a first one no connection
    // took included.
    destClient_->Close();
    if (owner_) (void)owner_->Close();
    for (auto& copier : conns) utils::CopierClose(*copier);
    log_.Debug("PortForwardService: Closed");
  }

  void joinAll() {
    std::list<Task> tasks;
    {
      std::lock_guard lock(tasksMtx_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
    l_.Reset();
  }

  const int64_t id_;
  const slog::Logger log_;
  const std::shared_ptr<sshclient::Client> owner_;
  const std::string destAddress_;

  // Closed by close but kept until the service is destroyed: channels
  // still in use by connection threads rely on it being there.
  const std::shared_ptr<ssh::Client> destClient_;
  std::mutex connsMtx_;  // guards conns_ and closed_
  std::list<std::shared_ptr<utils::Copier>> conns_;
  bool closed_ = false;

  sysfd::Fd l_;
  const std::string listenAddress_;

  std::mutex existingRemoteMtx_;
  std::shared_ptr<ssh::Channel> existingRemote_;

  std::mutex tasksMtx_;
  std::list<Task> tasks_;
  std::atomic<bool> ran_{false};
};

// A listener on 127.0.0.1 with a port the system picks.
errors::Result<std::pair<sysfd::Fd, std::string>> listenTCP(const sockaddr_in& at) {
  sysfd::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errors::Fail(errors::SyscallErrno("socket", errno));
  sockaddr_in a = at;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return errors::Fail(errors::SyscallErrno("bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return errors::Fail(errors::SyscallErrno("listen", errno));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return errors::Fail(errors::SyscallErrno("getsockname", errno));
  }
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::pair{std::move(fd), std::string(ip) + ":" + std::to_string(ntohs(a.sin_port))};
}

}  // namespace

namespace detail {

errors::Result<sockaddr_in> ResolveTCPAddr(std::string_view address) {
  auto hp = urlparse::SplitHostPort(address);
  if (!hp) return errors::Fail(hp.error());
  if (hp->Port.empty() || hp->Port.find_first_not_of("0123456789") != std::string::npos ||
      hp->Port.size() > 5 || std::stol(hp->Port) > 65535) {
    return errors::Fail(errors::Errorf("address %s: invalid port", address));
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(hp->Host.c_str(), hp->Port.c_str(), &hints, &found); rc != 0) {
    return errors::Fail(errors::Errorf("lookup %s: %s", hp->Host, ::gai_strerror(rc)));
  }
  sockaddr_in out{};
  std::memcpy(&out, found->ai_addr, sizeof out);
  ::freeaddrinfo(found);
  return out;
}

}  // namespace detail

int64_t pfid() {
  static std::atomic<int64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

errors::Result<std::unique_ptr<Service>> PortForwardViaV2(const ctx::Context& c,
                                                          std::shared_ptr<sshclient::Client> client,
                                                          const std::string& destination) {
  return PortForwardViaV2(c, std::move(client), destination, kFirstDialTimeout);
}

errors::Result<std::unique_ptr<Service>> PortForwardViaV2(const ctx::Context& c,
                                                          std::shared_ptr<sshclient::Client> client,
                                                          const std::string& destination,
                                                          ctx::Duration first_dial_timeout) {
  auto [ec, span] = Tracer().Start(c, "portforward.v2.establish_inner");
  struct SpanEnd {
    trace::Span& s;
    ~SpanEnd() { s.End(); }
  } end{*span};
  auto log = slog::Default();
  auto connected = client->Connect(ec);
  if (!connected) {
    log.Error("PortForward: SSH connection failed", logfields::Error(connected.error()));
    (void)client->Close();
    return errors::Fail(connected.error());
  }
  std::shared_ptr<ssh::Client> ssh_client = std::move(*connected);
  // Every failure from here on releases the connection and the client.
  auto fail = [&](const errors::Error& err) -> errors::Result<std::unique_ptr<Service>> {
    ssh_client->Close();
    (void)client->Close();
    return errors::Fail(err);
  };

  span->SetAttributes({trace::String("peer.hostname", destination)});
  log.Info("PortForward: Connecting to remote port forward", slog::String("target", destination));

  auto [dc, dial_span] =
      Tracer().Start(ec, "portforward.v2.dial", {trace::String("peer.hostname", destination)});
  auto [limit, cancel_limit] = ctx::WithTimeout(dc, first_dial_timeout);
  // The channel request takes no context: when the limit passes first, the
  // watcher closes the connection under it, which fails the open.
  std::mutex mu;
  std::optional<errors::Error> slot;
  auto watcher = conc::StartThread([&, limit = limit] {
    limit.Wait();
    if (!errors::Is(limit.Err(), ctx::DeadlineExceeded())) return;
    std::lock_guard lock(mu);
    if (slot) return;
    slot = errors::New("SSH Dial: Timeout Exceeded to " + destination);
    ssh_client->Close();
  });
  if (!watcher) {
    // An open with no limit could wait for ever.
    cancel_limit();
    dial_span->End();
    log.Error("PortForward: Connecting to remote port forward failed",
              logfields::Error(watcher.error()), slog::String("target", destination));
    return fail(watcher.error());
  }
  auto first = openDirect(ctx::Background(), *ssh_client, destination);
  std::optional<errors::Error> timed_out;
  {
    std::lock_guard lock(mu);
    cancel_limit();
    if (slot) {
      timed_out = *slot;
    } else {
      slot = ctx::Canceled();
    }
  }
  watcher->join();
  dial_span->End();
  if (timed_out) {
    log.Error("PortForward: Connecting to remote port forward failed", logfields::Error(*timed_out),
              slog::String("target", destination));
    return fail(*timed_out);
  }
  if (!first) {
    log.Error("PortForward: Connecting to remote port forward failed",
              logfields::Error(first.error()), slog::String("target", destination));
    return fail(first.error());
  }

  auto [lc, listen_span] = Tracer().Start(ec, "portforward.v2.listen");
  // The proving channel goes too when no listener comes of it.
  const auto fail_listen = [&](std::string_view what, const errors::Error& err) {
    listen_span->End();
    log.Error(std::string(what), logfields::Error(err));
    auto [cc, cancel] = ctx::WithTimeout(ctx::Background(), ssh::kDisconnectTimeout);
    (void)(*first)->Close(cc);
    cancel();
    return fail(err);
  };
  auto at = detail::ResolveTCPAddr(kListenAddress);
  if (!at) return fail_listen("PortForward: ResolveTCPAddr on localhost:0 failed", at.error());
  auto listener = listenTCP(*at);
  if (!listener) return fail_listen("PortForward: ListenTCP failed", listener.error());
  listen_span->End();
  return std::unique_ptr<Service>(std::make_unique<pfService>(
      std::move(client), std::move(ssh_client), destination, std::move(listener->first),
      std::move(listener->second), std::move(*first)));
}

}  // namespace local::portforward
