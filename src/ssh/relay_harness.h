// Shared parts of the relay test programs (the real ssh reaches them as its
// ProxyCommand; they log in to sshd and relay between the two): the two
// logins, the threads of the relay, and the relay of global requests. Not
// part of the library.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "ssh/connection.h"
#include "ssh/transport_test_util.h"
#include "ssh/userauth.h"

namespace vdktest_ssh {

// Threads of a relay, joined at the end (threads may start threads).
class RelayThreads {
 public:
  template <class F>
  void Go(F f) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(f));
  }
  void JoinAll() {
    while (true) {
      std::jthread t;
      {
        std::lock_guard lock(mu_);
        if (threads_.empty()) return;
        t = std::move(threads_.front());
        threads_.pop_front();
      }
    }
  }

 private:
  std::mutex mu_;
  std::list<std::jthread> threads_;
};

// Relays global requests from one connection to the other with their
// answers, until from ends: each request goes on as it comes, each answer
// back once it comes, in order.
inline void RelayGlobal(const ctx::Context& c, ssh::Connection& from, ssh::Connection& to) {
  ssh::ReplyQueue answers(c, from.Budget());
  while (true) {
    auto r = from.NextGlobalRequest(c);
    if (!r) return;
    const bool want = r->WantReply;
    answers.Push(
        [&, r = std::move(*r)] { return to.StartGlobalRequest(c, r.Type, r.WantReply, r.Payload); },
        !want ? ssh::ReplyQueue::Give()
              : [&](const errors::Result<ssh::GlobalReply>& reply) {
                   (void)from.ReplyGlobal(c, reply && reply->OK,
                                          reply ? ssh::ByteView(reply->Payload) : ssh::ByteView());
                 });
  }
}

inline std::string ReadText(const char* path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

// The two logged-in sides of a relay: down towards ssh (standard input and
// output; everyone is accepted), up to sshd on 127.0.0.1.
struct RelayEnds {
  std::unique_ptr<ssh::Transport> Down, Up;
};

// The relay's rekey threshold in bytes for both its ends, when set in the
// environment (the transport's own when not).
inline constexpr char kRelayRekeyBytesEnv[] = "VDK_TEST_RELAY_REKEY_BYTES";

// Serves SSH with host_key on standard input and output, then logs in to
// sshd at port as user with client_key; with rekey, both sides re-exchange
// keys after every 256 KiB and every second. Prints what failed to stderr.
inline std::optional<RelayEnds> ConnectRelay(const ctx::Context& c, const char* host_key_path,
                                             int port, const std::string& user,
                                             const char* client_key_path, bool rekey = false) {
  auto host_key = ssh::ParsePrivateKey(ReadText(host_key_path));
  auto client_key = ssh::ParsePrivateKey(ReadText(client_key_path));
  if (!host_key || !client_key) {
    std::fprintf(stderr, "relay: bad key\n");
    return std::nullopt;
  }
  auto down_stream = ssh::NewFdStream(0, 1, false);
  if (!down_stream) return std::nullopt;
  const char* rekey_env = std::getenv(kRelayRekeyBytesEnv);
  const uint64_t rekey_bytes = rekey_env ? std::strtoull(rekey_env, nullptr, 10) : 0;
  auto rekeying = [rekey, rekey_bytes](ssh::TransportConfig& cfg) {
    if (rekey_bytes != 0) cfg.RekeyBytes = rekey_bytes;
    if (!rekey) return;
    cfg.RekeyBytes = 256 * 1024;
    cfg.RekeyInterval = std::chrono::seconds(1);
  };
  ssh::ServerConfig scfg;
  scfg.HostKeys = {*host_key};
  rekeying(scfg);
  auto down = ssh::Transport::NewServer(c, *down_stream, scfg);
  if (!down) {
    std::fprintf(stderr, "relay: %s\n", down.error().Message().c_str());
    return std::nullopt;
  }
  ssh::ServerAuthConfig acfg;
  acfg.NoneCallback = [](const std::string&) { return ssh::AuthDecision::kSuccess; };
  if (auto a = ssh::ServeAuthentication(c, **down, acfg); !a) {
    std::fprintf(stderr, "relay: serve auth: %s\n", a.error().Message().c_str());
    return std::nullopt;
  }
  auto up_stream = DialLoopback(port);
  if (!up_stream) return std::nullopt;
  ssh::ClientConfig ccfg;
  ccfg.HostKeyCallback = [](const ssh::PublicKey&) { return errors::Status(); };
  rekeying(ccfg);
  auto up = ssh::Transport::NewClient(c, up_stream, ccfg);
  if (!up) return std::nullopt;
  ssh::ClientAuthConfig login;
  login.User = user;
  login.Signers = {*client_key};
  if (auto a = ssh::Authenticate(c, **up, login); !a) {
    std::fprintf(stderr, "relay: login: %s\n", a.error().Message().c_str());
    return std::nullopt;
  }
  return RelayEnds{std::move(*down), std::move(*up)};
}

// Runs the connection protocol on both ends until either ends: channels
// each side opens go to relay_channels(from, to, from_target) on a thread of
// their own, global requests are relayed both ways.
template <class F>
void RunRelay(const ctx::Context& c, RelayEnds& ends, RelayThreads& threads, F relay_channels) {
  ssh::ConnectionConfig cc;
  cc.AcceptChannels = true;
  cc.AcceptGlobalRequests = true;
  ssh::Connection down(*ends.Down, cc), up(*ends.Up, cc);
  std::jthread down_run([&] {
    (void)down.Run(c);
    up.Close(c);
  });
  std::jthread up_run([&] {
    (void)up.Run(c);
    down.Close(c);
  });
  threads.Go([&] { relay_channels(down, up, false); });
  threads.Go([&] { relay_channels(up, down, true); });
  threads.Go([&] { RelayGlobal(c, down, up); });
  threads.Go([&] { RelayGlobal(c, up, down); });
  down_run.join();
  up_run.join();
  threads.JoinAll();
}

}  // namespace vdktest_ssh
