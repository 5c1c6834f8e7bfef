// sshkit ssh: the in-process client end to end, from an ssh_config alias to
// a remote command's output and exit status, through the alias's hop chain.
#include <cstdio>

#include "local/sshclient/dial.h"
#include "ssh/connection_msgs.h"
#include "sshutils/conf/parser.h"
#include "testing/sshkit/commands.h"
#include "utils/utils.h"

namespace sshkit {

bool ConfigFlag(const Args& args, size_t* next, sshutils::conf::Config* cfg, std::string* err) {
  *next = 0;
  if (args.size() < 2 || args[0] != "-F") return true;
  auto parsed = sshutils::conf::ParseSSHConfig(args[1], false);
  if (!parsed) {
    *err = parsed.error().Message();
    return false;
  }
  *cfg = std::move(*parsed);
  *next = 2;
  return true;
}

int SSH(const Args& args) {
  size_t i = 0;
  sshutils::conf::Config cfg;
  if (std::string err; !ConfigFlag(args, &i, &cfg, &err)) return Fail(err);
  if (args.size() < i + 3 || args[i + 1] != "--") {
    return Fail("usage: ssh [-F CONFIG] ALIAS -- CMD...");
  }
  const std::string alias = args[i];
  const std::string command = utils::UnixShellJoin(Args(args.begin() + long(i) + 2, args.end()));

  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120)).first;
  auto client = local::sshclient::Dial(c, alias, cfg, false);
  if (!client) return Fail(client.error().Message());
  auto conn = (*client)->Connect(c);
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
  (*client)->Close();
  return status < 0 ? Fail("remote command ended without exit status") : status;
}

}  // namespace sshkit
