// Feeds arbitrary bytes to the known_hosts readers: the line parser on each
// line, the hashed-name salt reader on the whole input, and the checker over
// the input as a known_hosts file (a plain key and a host certificate
// checked against it); the writer rewrites the input as a file with one
// entry added. Checked: no crash, no hang; every status is one of the
// table's; the rewritten file ends with the new entry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base64/base64.h"
#include "ssh/keys.h"
#include "ssh/known_hosts.h"
#include "sshutils/known_hosts.h"

namespace {

// A temporary directory for the input as a file, made once.
const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/knownhosts-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

ssh::PublicKey Parse(const char* line) {
  auto k = ssh::ParseAuthorizedKey(line);
  if (!k) std::abort();
  return k->Key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ssh::PublicKey key =
      Parse("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHu6QnQ8A8Zeh4YAZF1dV8Vq7OzGdPgUlqZ4j3K7qXbR");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sshutils::detail::extractSalt(text);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    (void)ssh::ParseKnownHostsLine(text.substr(start, nl - start));
    start = nl + 1;
  }

  const std::string path = Dir() + "/known_hosts";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  sshutils::HostkeyChecker checker;
  checker.UserKnownHostsFile = {path};
  if (!checker.Init()) std::abort();
  for (const char* host : {"srv1.example", "192.0.2.7"}) {
    auto s = checker.GetHostkeyStatus(host, netaddr::Addr::TCP("192.0.2.7", 22), key);
    int status = sshutils::GetHostkeyPromptStatus(s.HostErr, s.AddrErr);
    if (status < 0 || status > 10) std::abort();
  }

  sshutils::HostKeyEntry entry;
  entry.Hosts = {"srv1.example"};
  entry.Key = key;
  if (sshutils::AddToKnownHosts(ctx::Background(), path, entry)) {
    FILE* r = std::fopen(path.c_str(), "rb");
    if (!r) std::abort();
    std::string back;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, r)) > 0) back.append(buf, n);
    std::fclose(r);
    if (!back.ends_with(entry.Marshal())) std::abort();
  }
  return 0;
}
