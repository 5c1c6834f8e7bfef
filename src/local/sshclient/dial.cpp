#include "local/sshclient/dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <string_view>
#include <utility>

#include "errors/syserr.h"
#include "local/sshclient/addressed_stream.h"
#include "local/sshclient/console.h"
#include "local/sshclient/ondemand/ondemand.h"
#include "local/sshclient/port_forward.h"
#include "local/sshclient/proxy_command.h"
#include "local/sshclient/transport_common.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "sshutils/conf/defaults.h"
#include "sshutils/conf/evaluate.h"
#include "sshutils/conf/expand.h"
#include "sysfd/sysfd.h"
#include "text/sprintf.h"
#include "urlparse/urlparse.h"

namespace local::sshclient {

namespace {

// A connected TCP socket with the addresses of its ends.
class TCPConn final : public ssh::Stream, public AddressedStream {
 public:
  TCPConn(std::shared_ptr<ssh::Stream> s, netaddr::Addr local, netaddr::Addr remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    return s_->Read(c, buf);
  }
  errors::Status Write(const ctx::Context& c, ssh::ByteView data) override {
    return s_->Write(c, data);
  }
  void Close() override { s_->Close(); }
  netaddr::Addr LocalAddr() const override { return local_; }
  netaddr::Addr RemoteAddr() const override { return remote_; }

 private:
  const std::shared_ptr<ssh::Stream> s_;
  const netaddr::Addr local_, remote_;
};

// The stream of a hop reached through the previous one: the transport,
// which owns the previous hop's connection, and the previous hop's client,
// which owns its agent connection, its threads and the stream below it.
// Closing it closes both, the transport first, so the chain ends from the
// top down.
class ChainedConn final : public PortForwarder {
 public:
  ChainedConn(std::shared_ptr<PortForwarder> fwd, std::unique_ptr<InProcessClient> prev)
      : fwd_(std::move(fwd)), prev_(std::move(prev)) {}
  ~ChainedConn() override { Close(); }

  errors::Status Connect(const ctx::Context& c) override { return fwd_->Connect(c); }
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    return fwd_->Read(c, buf);
  }
  errors::Status Write(const ctx::Context& c, ssh::ByteView data) override {
    return fwd_->Write(c, data);
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    fwd_->Close();
    (void)prev_->Close();
  }
  netaddr::Addr LocalAddr() const override { return fwd_->LocalAddr(); }
  netaddr::Addr RemoteAddr() const override { return fwd_->RemoteAddr(); }
  errors::Status SetDeadline(ctx::TimePoint t) override { return fwd_->SetDeadline(t); }
  errors::Status SetReadDeadline(ctx::TimePoint t) override { return fwd_->SetReadDeadline(t); }
  errors::Status SetWriteDeadline(ctx::TimePoint t) override { return fwd_->SetWriteDeadline(t); }

 private:
  const std::shared_ptr<PortForwarder> fwd_;
  const std::unique_ptr<InProcessClient> prev_;
  std::atomic<bool> closed_{false};
};

// Unset, empty, or "none" in any case with blanks around it: a text of
// blanks alone is a command (the shell's to judge), not an empty one.
bool isDirect(const std::optional<std::string>& proxy_command) {
  if (!proxy_command || proxy_command->empty()) return true;
  std::string t = *proxy_command;
  auto blank = [](unsigned char ch) { return std::isspace(ch) != 0; };
  t.erase(t.begin(), std::find_if_not(t.begin(), t.end(), blank));
  t.erase(std::find_if_not(t.rbegin(), t.rend(), blank).base(), t.end());
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return t == "none";
}

// Connects one socket to one resolved address, waiting on c beside it.
errors::Result<int> connectOne(const ctx::Context& c, const addrinfo& ai) {
  sysfd::Fd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) return errors::Fail(errors::SyscallErrno("socket", errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errors::Fail(errors::SyscallErrno("connect", errno));
    auto done = c.DoneFd();
    if (!done) return errors::Fail(done.error());
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {*done, POLLIN, 0}};
    while (true) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Fail(errors::SyscallErrno("poll", errno));
      if (p[1].revents != 0) return errors::Fail(c.Err());
      if (p[0].revents != 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return errors::Fail(errors::SyscallErrno("connect", err));
  }
  return fd.Release();
}

}  // namespace

namespace detail {

errors::Result<std::shared_ptr<ssh::Stream>> DialTCP(const ctx::Context& c, const std::string& host,
                                                     uint32_t port) {
  const std::string joined = urlparse::JoinHostPort(host, std::to_string(port));
  auto fail = [&](const errors::Error& cause) {
    return errors::Fail(errors::Errorf("dial tcp %s: %w", joined, cause));
  };
  if (auto e = c.Err(); !e.IsNil()) return fail(e);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    return fail(errors::New(text::Sprintf("lookup %s: %s", host, ::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  errors::Error last = errors::New("no addresses");
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(c, *ai);
    if (!fd) {
      last = fd.error();
      if (c.Done()) break;
      continue;
    }
    // Keystrokes and window adjustments are small records: with Nagle on,
    // each waits for the peer's delayed acknowledgement.
    (void)netaddr::SetNoDelay(*fd);
    netaddr::Addr local = netaddr::LocalOf(*fd), remote = netaddr::PeerOf(*fd);
    auto s = ssh::NewFdStream(*fd, *fd, true);
    if (!s) return fail(s.error());
    return std::shared_ptr<ssh::Stream>(
        std::make_shared<TCPConn>(std::move(*s), std::move(local), std::move(remote)));
  }
  return fail(last);
}

}  // namespace detail

errors::Result<Callbacks> DefaultCallbacks() {
  auto entry = NewAuthenticationEntry();
  if (!entry) return errors::Fail(entry.error());
  std::shared_ptr<ConsoleAuthenticationEntry> e = std::move(*entry);
  Callbacks cb;
  cb.KBInteractiveCallback = [e](const ctx::Context& c, const std::string& target,
                                 const std::string& user, const std::vector<sshutils::Question>& q,
                                 const sshutils::KBInteractiveCheckerFunc& check) {
    return e->KBInteractiveCallback(c, target, user, q, check);
  };
  cb.PasswordCallback = [e](const ctx::Context& c, const std::string& target,
                            const std::string& user, const sshutils::PasswordCheckerFunc& check) {
    return e->PasswordCallback(c, target, user, check);
  };
  cb.AllowAddHostKeyCallback = [e](const ctx::Context& c, const std::string& host,
                                   const std::string& address, const std::string& fp,
                                   const std::string& type, sshutils::HostkeyPromptStatus st,
                                   const std::optional<sshutils::KnownHost>& h,
                                   const std::optional<sshutils::KnownHost>& a) {
    return e->AllowAddHostkeyCallback(c, host, address, fp, type, st, h, a);
  };
  cb.WarningCallback = [e](terminal::OwnText format, std::span<const text::Arg> args) {
    e->Warn(format, args);
  };
  cb.PubkeyAuthCallbacks = {DefaultPubkeyAuthCallback};
  cb.AllowSkipHostKeyVerificationCallback = NullCallbacks().AllowSkipHostKeyVerificationCallback;
  return cb;
}

std::unique_ptr<sshutils::conf::Host> GetConfigForHost(const ctx::Context& c,
                                                       const std::string& alias,
                                                       const sshutils::conf::Config& configs) {
  auto [sc, span] = detail::Tracer().Start(c, "sshclient.getConfigForHost",
                                           {trace::String("peer.hostname", alias)});
  detail::SpanEnd end{*span};
  auto merged = sshutils::conf::GetConfigForHostWithDbg(
      sc, configs, alias, slog::Default().With(slog::String("target", alias)));
  auto block = merged.empty() || !merged.front()
                   ? std::make_unique<sshutils::conf::Host>()
                   : std::make_unique<sshutils::conf::Host>(*merged.front());
  sshutils::conf::PopulateDefaults(*block);

  sshutils::conf::ExpandCtx facts;
  facts.SetRemoteUser(block->User.value_or(""));
  facts.SetRemoteHostname(block->HostName.value_or(alias));
  facts.SetOrigHostname(alias);
  facts.SetDestPort(block->Port.value_or(22));
  auto [ec, expand_span] = detail::Tracer().Start(sc, "sshclient.config.expand",
                                                  {trace::String("peer.hostname", alias)});
  sshutils::conf::Expand(*block, facts);
  expand_span->End();
  return block;
}

namespace {

errors::Result<std::unique_ptr<InProcessClient>> dialWithCallbacks(
    const ctx::Context& c, const std::string& alias, const sshutils::conf::Config& configs,
    bool proxy_mode, Callbacks callbacks, int depth);

errors::Result<std::unique_ptr<InProcessClient>> dial(const ctx::Context& c,
                                                      const std::string& alias,
                                                      const sshutils::conf::Config& configs,
                                                      bool proxy_mode, int depth) {
  auto cb = DefaultCallbacks();
  if (!cb) return errors::Fail(cb.error());
  return dialWithCallbacks(c, alias, configs, proxy_mode, std::move(*cb), depth);
}

// The internal JSON form: the previous hop dialled and connected, then a
// transport through it.
errors::Result<std::shared_ptr<ssh::Stream>> dialThroughPrevious(
    const ctx::Context& c, trace::Span& span, const std::string& text,
    const sshutils::conf::Config& configs, const std::string& address, uint32_t port,
    bool proxy_mode, int depth) {
  auto log = slog::Default();
  auto pc = ParseInternalProxyCommand(text);
  if (!pc) {
    log.Error("Internal ProxyCommand: Failed to parse", logfields::Error(pc.error()),
              slog::String("data", text));
    return errors::Fail(pc.error());
  }
  auto prev = dial(c, pc->Host, configs, proxy_mode, depth + 1);
  if (!prev) {
    log.Error("Failed to setup ProxyCommand client", logfields::Error(prev.error()),
              slog::String("host", pc->Host));
    return errors::Fail(prev.error());
  }
  auto client = (*prev)->Connect(c);
  if (!client) {
    log.Error("Internal ProxyCommand: Failed to connect", logfields::Error(client.error()),
              slog::String("host", pc->Host));
    (void)(*prev)->Close();
    return errors::Fail(client.error());
  }
  span.SetAttributes(
      {trace::String("peer.hostname", address), trace::Int64("peer.port", int64_t(port))});
  auto attrs = [&] {
    return std::array{
        slog::String("host", pc->Host), slog::String("portForwardMethod", pc->PortForwardMethod),
        slog::String("portForwardTargetHost", address), slog::Int64("portForwardTargetPort", port)};
  };
  auto fwd = ForwardPort(*client, address, port, pc->PortForwardMethod);
  if (!fwd) {
    auto a = attrs();
    log.Error("ProxyCommand: Failed to setup port forwarding", logfields::Error(fwd.error()), a[0],
              a[1], a[2], a[3]);
    (*client)->Close();
    (void)(*prev)->Close();
    return errors::Fail(fwd.error());
  }
  // From here the transport owns the previous hop's connection, and the
  // chained stream owns both: closing it releases the whole chain below.
  auto chained = std::make_shared<ChainedConn>(std::move(*fwd), std::move(*prev));
  if (auto s = chained->Connect(c); !s) {
    auto a = attrs();
    log.Error("ProxyCommand: Failed to connect port forwarding", logfields::Error(s.error()), a[0],
              a[1], a[2], a[3]);
    chained->Close();
    return errors::Fail(s.error());
  }
  auto a = attrs();
  log.Info("ProxyCommand: Port forward established", a[0], a[1], a[2], a[3]);
  return std::shared_ptr<ssh::Stream>(std::move(chained));
}

errors::Result<std::shared_ptr<ssh::Stream>> dialLocalCommand(const ctx::Context& c,
                                                              const std::string& command) {
  auto cmd = LocalProxyCommand(command);
  if (auto s = cmd->Connect(c); !s) {
    slog::Default().Error("ProxyCommand: local command failed", logfields::Error(s.error()),
                          slog::String("command", command));
    return errors::Fail(s.error());
  }
  slog::Default().Info("ProxyCommand: Port forward established", slog::String("cmd", command));
  return std::shared_ptr<ssh::Stream>(std::move(cmd));
}

// The type a custom option holds, for the record of a wrong one.
std::string typeName(const std::any& v) { return v.type().name(); }

errors::Result<std::unique_ptr<InProcessClient>> dialWithCallbacks(
    const ctx::Context& c, const std::string& alias, const sshutils::conf::Config& configs,
    bool proxy_mode, Callbacks callbacks, int depth) {
  if (depth >= kMaxHops) {
    return errors::Fail(errors::New(text::Sprintf(
        "ssh dial: %q: hop chain longer than %d hops (do its ProxyCommands form a cycle?)", alias,
        kMaxHops)));
  }
  auto block = GetConfigForHost(c, alias, configs);
  const std::string hostname = block->HostName ? *block->HostName : std::string("<none>");
  const std::string target =
      block->HostName && !block->HostName->empty() ? *block->HostName : alias;
  auto log = slog::Default();
  log.Info("Dialing SSH target", slog::String("target", alias), slog::String("hostname", hostname));

  auto [sc, span] =
      detail::Tracer().Start(c, "sshclient.dial", {trace::String("peer.hostname", hostname)});
  struct Finished {
    slog::Logger& log;
    const std::string& target;
    const std::string& hostname;
    trace::Span& span;
    ~Finished() {
      log.Info("Dial SSH Target finished", slog::String("target", target),
               slog::String("hostname", hostname));
      span.End();
    }
  } finished{log, target, hostname, *span};

  if (auto v = sshutils::conf::GetCustomOpts(*block, ondemand::kOptionsNamespace)) {
    auto opts = ondemand::GetOptions(*block);
    if (!opts) {
      log.Error("ondemand.Options of wrong type", slog::String("odOpts", typeName(*v)));
      return errors::Fail(errors::New("internal error: ondemand.Options of wrong type"));
    }
    const sshutils::conf::Host& b = *block;
    auto dialer = [&b, &configs, opts, proxy_mode,
                   depth](const ctx::Context& dc) -> errors::Result<std::shared_ptr<ssh::Stream>> {
      return detail::dialConn(dc, b, configs, opts->BrokerAddress, uint32_t(opts->BrokerPort),
                              proxy_mode, depth);
    };
    if (auto s = ondemand::TriggerUserCreation(sc, dialer, *opts); !s) {
      log.Error("ondemand.TriggerUserCreation failed", logfields::Error(s.error()));
      return errors::Fail(s.error());
    }
  }

  const uint32_t port = block->Port && *block->Port != 0 ? uint32_t(*block->Port) : 22;
  auto conn = detail::dialConn(sc, *block, configs, target, port, proxy_mode, depth);
  if (!conn) return errors::Fail(conn.error());
  if (!*conn) {
    // Every form returns a stream or an error; a client over no stream
    // would fail later and far from here.
    static constexpr char kNoConn[] = "dialConn returned nil conn, but no error.";
    log.Error(kNoConn);
    return errors::Fail(errors::New(kNoConn));
  }
  log.Debug("dialConn context err",
            slog::String("error", sc.Err().IsNil() ? "" : sc.Err().Message()));
  return NewInProcessClientWithCallbacks(target, std::move(block), std::move(*conn), proxy_mode,
                                         std::move(callbacks));
}

}  // namespace

namespace detail {

errors::Result<std::shared_ptr<ssh::Stream>> dialConn(const ctx::Context& c,
                                                      const sshutils::conf::Host& block,
                                                      const sshutils::conf::Config& configs,
                                                      const std::string& address, uint32_t port,
                                                      bool proxy_mode, int depth) {
  if (isDirect(block.ProxyCommand)) {
    auto [sc, span] = Tracer().Start(
        c, "sshclient.dial.tcp",
        {trace::String("peer.hostname", address), trace::Int64("peer.port", int64_t(port))});
    SpanEnd end{*span};
    return DialTCP(sc, address, port);
  }
  auto [sc, span] = Tracer().Start(c, "sshclient.dial.proxycommand");
  SpanEnd end{*span};
  const std::string& text = *block.ProxyCommand;
  if (IsInternalProxyCommand(text)) {
    return dialThroughPrevious(sc, *span, text, configs, address, port, proxy_mode, depth);
  }
  return dialLocalCommand(sc, text);
}

}  // namespace detail

errors::Result<std::unique_ptr<InProcessClient>> Dial(const ctx::Context& c,
                                                      const std::string& alias,
                                                      const sshutils::conf::Config& configs,
                                                      bool proxy_mode) {
  return dial(c, alias, configs, proxy_mode, 0);
}

errors::Result<std::unique_ptr<InProcessClient>> DialWithCallbacks(
    const ctx::Context& c, const std::string& alias, const sshutils::conf::Config& configs,
    bool proxy_mode, Callbacks callbacks) {
  return dialWithCallbacks(c, alias, configs, proxy_mode, std::move(callbacks), 0);
}

}  // namespace local::sshclient
