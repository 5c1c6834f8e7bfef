// The host-key check that every SSH connection pays: a checker built from a
// user's known_hosts file of 10,000 hashed lines (read and parsed anew for
// each connection), then the lookup of a key under the name and the
// address, each hashed pattern costing one HMAC-SHA1 per candidate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "ssh/keys.h"
#include "sshutils/known_hosts.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

void BM_CheckHashedKnownHosts(benchmark::State& state) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  auto key = ssh::PublicKeyFromPkey(pkey).value();
  EVP_PKEY_free(pkey);
  vdktest::TempDir dir;
  std::string text;
  const int lines = int(state.range(0));
  for (int i = 0; i < lines; ++i) {
    sshutils::HostKeyEntry e;
    e.Hosts = {
        sshutils::HashHostEntry("host" + std::to_string(i) + ".example", std::nullopt).first};
    e.Key = key;
    text += e.Marshal();
  }
  const auto path = dir.Path() / "known_hosts";
  vdktest::WriteFile(path, text);
  const auto remote = netaddr::Addr::TCP("192.0.2.7", 22);
  for (auto _ : state) {
    sshutils::HostkeyChecker c;
    c.UserKnownHostsFile = {path.string()};
    if (!c.Init()) state.SkipWithError("load failed");
    auto s = c.GetHostkeyStatus("host" + std::to_string(lines / 2) + ".example", remote, key);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CheckHashedKnownHosts)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
