// A tiny SSH server on standard input and output for the interoperability
// tests: the real ssh reaches it as its ProxyCommand. It serves the
// transport with every algorithm this package supports and the host keys
// named on its command line, accepts the user authentication service, and
// refuses every authentication with "publickey", so ssh ends after its key
// exchange and one encrypted round trip.
//   ssh_test_peer HOSTKEY...
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ssh/algorithms.h"
#include "ssh/signer.h"
#include "ssh/transport.h"

int main(int argc, char** argv) {
  ssh::ServerConfig cfg;
  cfg.Version = "SSH-2.0-VDK-TEST";
  cfg.KeyExchanges = ssh::SupportedKeyExchanges();
  cfg.Ciphers = ssh::SupportedCiphers();
  cfg.MACs = ssh::SupportedMACs();
  cfg.HostKeyAlgorithms = ssh::SupportedHostKeyAlgorithms();
  cfg.BannerLines = {"test peer banner"};
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i]);
    std::stringstream text;
    text << f.rdbuf();
    auto signer = ssh::ParsePrivateKey(text.str());
    if (!signer) {
      std::fprintf(stderr, "test peer: %s: %s\n", argv[i], signer.error().Message().c_str());
      return 2;
    }
    cfg.HostKeys.push_back(*signer);
  }
  auto stream = ssh::NewFdStream(0, 1, false);
  if (!stream) return 2;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto t = ssh::Transport::NewServer(c, *stream, cfg);
  if (!t) {
    std::fprintf(stderr, "test peer: handshake: %s\n", t.error().Message().c_str());
    return 1;
  }
  while (true) {
    auto p = (*t)->ReadPacket(c);
    if (!p) break;
    uint8_t type = (*p)[0];
    if (type == ssh::kMsgServiceRequest) {
      ssh::Reader r(*p);
      (void)r.Byte();
      auto name = r.Text();
      (void)(*t)->WritePacket(c,
                              ssh::Writer(ssh::kMsgServiceAccept).String(name ? *name : "").Data());
    } else if (type == 50) {  // USERAUTH_REQUEST: refuse
      (void)(*t)->WritePacket(c, ssh::Writer(51).NameList({"publickey"}).Bool(false).Data());
    }
  }
  cancel();
  return 0;
}
