// sshkit ssh: the in-process client end to end, from an ssh_config alias to
// a remote command's output and exit status.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>

#include "errors/syserr.h"
#include "local/sshclient/client.h"
#include "local/sshclient/console.h"
#include "ssh/connection_msgs.h"
#include "sshutils/conf/defaults.h"
#include "sshutils/conf/evaluate.h"
#include "sshutils/conf/expand.h"
#include "sshutils/conf/parser.h"
#include "testing/sshkit/commands.h"
#include "utils/utils.h"

namespace sshkit {

namespace {

// A TCP connection to host:port, with its ends.
errors::Result<std::pair<std::shared_ptr<ssh::Stream>, ssh::Client::Ends>> DialTCP(
    const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    return errors::Fail(errors::New(std::string("resolve ") + host + ": " + gai_strerror(rc)));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int rc = fd < 0 ? -1 : ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0) {
    if (fd >= 0) ::close(fd);
    return errors::Fail(errors::SyscallErrno("connect", errno));
  }
  ssh::Client::Ends ends{netaddr::LocalOf(fd), netaddr::PeerOf(fd)};
  auto s = ssh::NewFdStream(fd, fd, true);
  if (!s) return errors::Fail(s.error());
  return std::pair{*s, ends};
}

local::sshclient::Callbacks ConsoleCallbacks(
    const std::shared_ptr<local::sshclient::ConsoleAuthenticationEntry>& e) {
  local::sshclient::Callbacks cb = local::sshclient::NullCallbacks();
  cb.AllowAddHostKeyCallback = [e](const ctx::Context& c, const std::string& host,
                                   const std::string& address, const std::string& fp,
                                   const std::string& type, sshutils::HostkeyPromptStatus st,
                                   const std::optional<sshutils::KnownHost>& h,
                                   const std::optional<sshutils::KnownHost>& a) {
    return e->AllowAddHostkeyCallback(c, host, address, fp, type, st, h, a);
  };
  cb.KBInteractiveCallback = [e](const ctx::Context& c, const std::string& target,
                                 const std::string& user, const std::vector<sshutils::Question>& q,
                                 const sshutils::KBInteractiveCheckerFunc& check) {
    return e->KBInteractiveCallback(c, target, user, q, check);
  };
  cb.PasswordCallback = [e](const ctx::Context& c, const std::string& target,
                            const std::string& user, const sshutils::PasswordCheckerFunc& check) {
    return e->PasswordCallback(c, target, user, check);
  };
  cb.WarningCallback = [e](std::string_view format, std::span<const text::Arg> args) {
    e->Warn(format, args);
  };
  return cb;
}

}  // namespace

int SSH(const Args& args) {
  size_t i = 0;
  std::string config_path;
  if (args.size() > 1 && args[0] == "-F") {
    config_path = args[1];
    i = 2;
  }
  if (args.size() < i + 3 || args[i + 1] != "--") {
    return Fail("usage: ssh [-F CONFIG] ALIAS -- CMD...");
  }
  const std::string alias = args[i];
  const std::string command = utils::UnixShellJoin(Args(args.begin() + long(i) + 2, args.end()));

  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120)).first;
  sshutils::conf::Config cfg;
  if (!config_path.empty()) {
    auto parsed = sshutils::conf::ParseSSHConfig(config_path, false);
    if (!parsed) return Fail(parsed.error().Message());
    cfg = std::move(*parsed);
  }
  auto evaluated = sshutils::conf::GetConfigForHost(c, cfg, alias);
  if (evaluated.empty()) return Fail("no block for " + alias);
  auto block = std::make_unique<sshutils::conf::Host>(*evaluated.front());
  sshutils::conf::PopulateDefaults(*block);
  sshutils::conf::ExpandCtx facts;
  facts.SetOrigHostname(alias);
  facts.SetRemoteHostname(block->HostName.value_or(alias));
  facts.SetRemoteUser(block->User.value_or(""));
  facts.SetDestPort(block->Port.value_or(22));
  sshutils::conf::Expand(*block, facts);

  const std::string host = block->HostName.value_or(alias);
  auto dialled = DialTCP(host, block->Port.value_or(22));
  if (!dialled) return Fail(dialled.error().Message());
  auto entry = local::sshclient::NewAuthenticationEntry();
  if (!entry) return Fail(entry.error().Message());
  local::sshclient::InProcessClient client(host, std::move(block), dialled->first, false,
                                           ConsoleCallbacks(*entry));
  client.StreamEnds = dialled->second;
  auto conn = client.Connect(c);
  if (!conn) return Fail(conn.error().Message());

  auto ch = (*conn)->OpenChannel(c, ssh::kChannelSession);
  if (!ch) return Fail(ch.error().Message());
  int status = -1;
  if (!(*ch)->SendRequest(c, "exec", true, ssh::StringPayload(command)).value_or(false)) {
    return Fail("exec refused");
  }
  uint8_t buf[4096];
  for (;;) {
    auto n = (*ch)->Read(c, buf);
    if (!n || *n == 0) break;
    std::fwrite(buf, 1, *n, stdout);
  }
  std::fflush(stdout);
  for (;;) {
    auto req = (*ch)->NextRequest(c);
    if (!req) break;
    if (req->Type == "exit-status") {
      if (auto v = ssh::ParseUint32Payload(req->Payload)) status = int(*v);
    }
  }
  (*conn)->Close();
  client.Close();
  return status < 0 ? Fail("remote command ended without exit status") : status;
}

}  // namespace sshkit
