// SSH transport throughput on loopback TCP, 1 GiB per run, set beside the
// same transfer done by OpenSSH itself:
//   BM_SSHTransportPair/<cipher>  our client to our server
//   BM_SSHTransportToSshd/<cipher> our client to the real sshd (SSH_MSG_IGNORE
//                                  packets, which sshd decrypts and drops)
//   BM_OpenSSHToSshd/<cipher>     the real ssh reading 1 GiB from sshd's
//                                  "head -c" through a session channel
//   BM_GexGroupCheck/<bits>       the client's check of a group a server
//                                  offers in a group exchange (RFC 3526
//                                  groups): well under a microsecond at
//                                  every size; the primality proof it
//                                  replaced took 0.36 s of CPU at 2048 bits,
//                                  2.2 s at 3072, 5.0 s at 4096 and 36 s
//                                  at 8192 (-O2, this machine, loaded)
// Run: ./build/bench/vdk_bench --benchmark_filter=SSH
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include "process/process.h"
#include "ssh/algorithms.h"
#include "ssh/kex.h"
#include "ssh/transport.h"
#include "ssh/transport_test_util.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/sshd_server.h"

namespace {

constexpr uint64_t kTotal = uint64_t(1) << 30;
constexpr size_t kPacket = 32 * 1024;  // the channel packet size peers use
const char* const kCiphers[] = {ssh::kCipherAES128GCM, ssh::kCipherChaCha20Poly1305,
                                ssh::kCipherAES128CTR};

std::shared_ptr<ssh::Stream> Dial(int port) {
  const int fd = vdktest::ConnectTCP("127.0.0.1:" + std::to_string(port));
  if (fd < 0) return nullptr;
  auto s = ssh::NewFdStream(fd, fd, true);
  return s ? *s : nullptr;
}

// A connected loopback TCP pair.
std::pair<std::shared_ptr<ssh::Stream>, std::shared_ptr<ssh::Stream>> TCPPair() {
  int port = 0;
  int l = vdktest::BindLoopback(&port, 1);
  auto a = Dial(port);
  int b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  auto bs = ssh::NewFdStream(b, b, true);
  return {a, bs ? *bs : nullptr};
}

ssh::ClientConfig Client(const std::string& cipher) {
  ssh::ClientConfig c;
  c.Ciphers = {cipher};
  c.MACs = {ssh::kMACSHA256ETM};
  c.HostKeyCallback = [](const ssh::PublicKey&) { return errors::Status(); };
  return c;
}

void BM_SSHTransportPair(benchmark::State& state) {
  std::string cipher = kCiphers[state.range(0)];
  state.SetLabel(cipher);
  for (auto _ : state) {
    auto [a, b] = TCPPair();
    ssh::ServerConfig sc;
    sc.HostKeys = {vdktest_ssh::HostKeys()[0]};
    auto server = std::async(std::launch::async, [&, b = b] {
      return ssh::Transport::NewServer(ctx::Background(), b, sc);
    });
    auto client = ssh::Transport::NewClient(ctx::Background(), a, Client(cipher));
    auto srv = server.get();
    if (!client || !srv) {
      state.SkipWithError("handshake failed");
      return;
    }
    auto reader = std::async(std::launch::async, [&] {
      uint64_t got = 0;
      while (got < kTotal) {
        auto p = (*srv)->ReadPacket(ctx::Background());
        if (!p) return false;
        got += p->size();
      }
      return true;
    });
    // Someone must read on the client too, for re-exchanges to complete.
    auto client_reader = std::async(std::launch::async, [&] {
      while ((*client)->ReadPacket(ctx::Background())) {
      }
    });
    ssh::Bytes msg(kPacket, 0);
    msg[0] = 94;  // CHANNEL_DATA, as bulk data travels
    for (uint64_t sent = 0; sent < kTotal; sent += kPacket) {
      if (!(*client)->WritePacket(ctx::Background(), msg)) break;
    }
    if (!reader.get()) state.SkipWithError("transfer failed");
    (*client)->Close();
    client_reader.get();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_SSHTransportPair)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One sshd for the benchmarks that need it.
vdktest::SshdServer& Sshd() {
  static vdktest::SshdServer* sshd = [] {
    auto* s = new vdktest::SshdServer();
    s->Start();
    return s;
  }();
  return *sshd;
}

void BM_SSHTransportToSshd(benchmark::State& state) {
  std::string cipher = kCiphers[state.range(0)];
  state.SetLabel(cipher);
  if (!vdktest::SshdServer::Available() || Sshd().Port() == 0) {
    state.SkipWithError("no sshd");
    return;
  }
  for (auto _ : state) {
    // sshd re-exchanges keys only after a login, which this client does not
    // make: keep the whole transfer within one exchange.
    ssh::ClientConfig cfg = Client(cipher);
    cfg.RekeyBytes = 4 * kTotal;
    auto client = ssh::Transport::NewClient(ctx::Background(), Dial(Sshd().Port()), cfg);
    if (!client) {
      state.SkipWithError(client.error().Message().c_str());
      return;
    }
    auto client_reader = std::async(std::launch::async, [&] {
      while (auto p = (*client)->ReadPacket(ctx::Background())) {
        if ((*p)[0] == ssh::kMsgServiceAccept) return;
      }
    });
    ssh::Writer ignore(ssh::kMsgIgnore);
    ignore.String(ssh::Bytes(kPacket - 5, 0));
    for (uint64_t sent = 0; sent < kTotal; sent += kPacket) {
      if (!(*client)->WritePacket(ctx::Background(), ignore.Data())) break;
    }
    // A request sshd must answer after the data: the time includes its
    // reading all of it.
    (void)(*client)->WritePacket(
        ctx::Background(), ssh::Writer(ssh::kMsgServiceRequest).String("ssh-userauth").Data());
    client_reader.get();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_SSHTransportToSshd)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_OpenSSHToSshd(benchmark::State& state) {
  std::string cipher = kCiphers[state.range(0)];
  state.SetLabel(cipher);
  if (!vdktest::SshdServer::Available() || Sshd().Port() == 0) {
    state.SkipWithError("no sshd");
    return;
  }
  for (auto _ : state) {
    process::Command cmd;
    cmd.name = "ssh";
    cmd.args = Sshd().ClientArgs();
    cmd.args.insert(cmd.args.begin(), {"-c", cipher, "-m", ssh::kMACSHA256ETM});
    cmd.args.push_back("head -c " + std::to_string(kTotal) + " /dev/zero");
    auto out = process::Run(ctx::Background(), cmd);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_OpenSSHToSshd)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_GexGroupCheck(benchmark::State& state) {
  BIGNUM* p = nullptr;
  switch (state.range(0)) {
    case 2048:
      p = BN_get_rfc3526_prime_2048(nullptr);
      break;
    case 3072:
      p = BN_get_rfc3526_prime_3072(nullptr);
      break;
    default:
      p = BN_get_rfc3526_prime_8192(nullptr);
      break;
  }
  BIGNUM* g = BN_new();
  BN_set_word(g, 2);
  for (auto _ : state) {
    auto s = ssh::detail::CheckServerGroup(p, g, ssh::detail::kGexMin, ssh::detail::kGexMax);
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
  BN_free(g);
  BN_free(p);
}
BENCHMARK(BM_GexGroupCheck)->Arg(2048)->Arg(3072)->Arg(8192);

}  // namespace
