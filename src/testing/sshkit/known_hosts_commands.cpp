// The known_hosts and bridge host key commands of sshkit.
#include <cstdio>
#include <cstdlib>

#include "appdir/appdir.h"
#include "netaddr/netaddr.h"
#include "ssh/keys.h"
#include "sshutils/bridge_key.h"
#include "sshutils/known_hosts.h"
#include "testing/sshkit/commands.h"
#include "urlparse/urlparse.h"

namespace sshkit {

namespace {

errors::Result<ssh::PublicKey> ReadKey(const std::string& path) {
  std::string text, err;
  if (!ReadWhole(path, &text, &err)) return errors::Fail(errors::New(err));
  auto key = ssh::ParseAuthorizedKey(text);
  if (!key) return errors::Fail(key.error());
  return key->Key;
}

// "-" for no address, an IP for an IP address, "IP:PORT" for a TCP one.
std::optional<netaddr::Addr> ParseAddr(const std::string& text) {
  if (text == "-") return netaddr::Addr();
  if (auto ip = netaddr::ParseIP(text)) return netaddr::Addr::IP(*ip);
  auto hp = urlparse::SplitHostPort(text);
  if (!hp) return std::nullopt;
  auto ip = netaddr::ParseIP(hp->Host);
  char* end = nullptr;
  long port = std::strtol(hp->Port.c_str(), &end, 10);
  if (!ip || hp->Port.empty() || *end || port < 0 || port > 65535) return std::nullopt;
  return netaddr::Addr::TCP(*ip, uint16_t(port));
}

}  // namespace

int BridgeHostkey(const Args& args) {
  if (args.size() != 1) return Fail("usage: bridge-hostkey NAME");
  appdir::SetCurrent(appdir::New(appdir::kAppName));
  auto signer = sshutils::GetProxyCommandHostKey(ctx::Background(), args[0]);
  if (!signer) return Fail(signer.error().Message());
  std::printf("%s\n", (*signer)->Public().AuthorizedKey().c_str());
  return 0;
}

int KnownHostsAdd(const Args& args) {
  Args rest = args;
  bool hash = !rest.empty() && rest[0] == "--hash";
  if (hash) rest.erase(rest.begin());
  if (rest.size() != 3)
    return Fail("usage: known-hosts-add [--hash] FILE HOST[,HOST...] PUBKEY-FILE");
  auto key = ReadKey(rest[2]);
  if (!key) return Fail(key.error().Message());
  std::vector<std::string> hosts;
  size_t start = 0;
  while (true) {
    size_t comma = rest[1].find(',', start);
    hosts.push_back(rest[1].substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A hashed name stands alone on its line: readers compare the whole
  // host field with one hash.
  std::vector<std::vector<std::string>> lines;
  if (hash) {
    for (const auto& h : hosts) {
      auto [hashed, err] = sshutils::HashHostEntry(h, std::nullopt);
      if (!err.IsNil()) return Fail(err.Message());
      lines.push_back({hashed});
    }
  } else {
    lines.push_back(hosts);
  }
  for (auto& l : lines) {
    sshutils::HostKeyEntry entry;
    entry.Key = *key;
    entry.Hosts = std::move(l);
    if (auto s = sshutils::AddToKnownHosts(ctx::Background(), rest[0], entry); !s)
      return Fail(s.error().Message());
  }
  return 0;
}

int KnownHostsCheck(const Args& args) {
  if (args.size() != 5) return Fail("usage: known-hosts-check FILE NAME PORT ADDR KEY-FILE");
  char* end = nullptr;
  long port = std::strtol(args[2].c_str(), &end, 10);
  if (args[2].empty() || *end || port < 0 || port > 65535) return Fail("bad port " + args[2]);
  auto addr = ParseAddr(args[3]);
  if (!addr) return Fail("bad address " + args[3] + " (want -, IP or IP:PORT)");
  auto key = ReadKey(args[4]);
  if (!key) return Fail(key.error().Message());
  sshutils::conf::Host block;
  block.Port = int(port);
  block.UserKnownHostsFile = std::vector<std::string>{args[0]};
  auto checker = sshutils::NewHostkeyChecker(block);
  if (!checker) return Fail(checker.error().Message());
  auto s = (*checker)->GetHostkeyStatus(args[1], *addr, *key);
  std::printf("%d\n", int(sshutils::GetHostkeyPromptStatus(s.HostErr, s.AddrErr)));
  return 0;
}

}  // namespace sshkit
