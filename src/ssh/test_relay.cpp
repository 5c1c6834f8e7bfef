// A relay for the interoperability tests, built from this package's server
// and client: the real ssh reaches it as its ProxyCommand (standard input
// and output), it accepts whoever connects, logs in to sshd on 127.0.0.1
// with a key, and relays every channel (either way), channel request and
// global request by name with its want-reply flag, every refusal with its
// reason and message, data, EOF and close.
//   ssh_test_relay HOSTKEY SSHD_PORT USER CLIENT_KEY
#include <cstdio>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>

#include "ssh/connection.h"
#include "ssh/transport_test_util.h"
#include "ssh/userauth.h"

namespace {

using namespace ssh;

std::string ReadText(const char* path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

// Threads of the relay, joined at the end.
class Threads {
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

// Copies from a to b until a's EOF, then sends EOF on b; with requests,
// relays a's requests to b and answers a with b's replies; once everything
// from a is through, closes b.
void Pump(const ctx::Context& c, std::shared_ptr<Channel> a, std::shared_ptr<Channel> b) {
  std::jthread ext([&] {
    uint8_t buf[32768];
    while (true) {
      auto n = a->ReadExtended(c, buf);
      if (!n || *n == 0) return;
      if (!b->WriteExtended(c, kExtendedDataStderr, ByteView(buf, *n))) return;
    }
  });
  std::jthread requests([&] {
    while (true) {
      auto r = a->NextRequest(c);
      if (!r) return;
      auto ok = b->SendRequest(c, r->Type, r->WantReply, r->Payload);
      if (r->WantReply) (void)a->Reply(c, ok && *ok);
    }
  });
  uint8_t buf[32768];
  while (true) {
    auto n = a->Read(c, buf);
    if (!n || *n == 0) break;
    if (!b->Write(c, ByteView(buf, *n))) break;
  }
  // Extended data must be through before the EOF.
  ext.join();
  (void)b->CloseWrite(c);
  requests.join();
  (void)b->Close(c);
}

// Opens each channel `from` accepts on `to` and pumps both ways.
void RelayChannels(const ctx::Context& c, Connection& from, Connection& to, Threads& threads) {
  while (true) {
    auto nc = from.AcceptChannel(c);
    if (!nc) return;
    auto shared = std::make_shared<NewChannel>(std::move(*nc));
    threads.Go([&, c, shared] {
      auto out = to.OpenChannel(c, shared->Type(), shared->ExtraData());
      if (!out) {
        auto why = errors::As<OpenError>(out.error());
        (void)shared->Reject(c, why ? why->Reason : kOpenConnectFailed,
                             why ? why->Message : out.error().Message());
        return;
      }
      auto in = shared->Accept(c, (*out)->ConfirmationData());
      if (!in) return;
      std::jthread back([&, c] { Pump(c, *out, *in); });
      Pump(c, *in, *out);
    });
  }
}

void RelayGlobal(const ctx::Context& c, Connection& from, Connection& to) {
  while (true) {
    auto r = from.NextGlobalRequest(c);
    if (!r) return;
    auto reply = to.SendGlobalRequest(c, r->Type, r->WantReply, r->Payload);
    if (r->WantReply)
      (void)from.ReplyGlobal(c, reply && reply->OK, reply ? ByteView(reply->Payload) : ByteView());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: ssh_test_relay HOSTKEY SSHD_PORT USER CLIENT_KEY\n");
    return 2;
  }
  auto host_key = ParsePrivateKey(ReadText(argv[1]));
  auto client_key = ParsePrivateKey(ReadText(argv[4]));
  if (!host_key || !client_key) {
    std::fprintf(stderr, "relay: bad key\n");
    return 2;
  }
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120));

  auto down_stream = NewFdStream(0, 1, false);
  if (!down_stream) return 2;
  ServerConfig scfg;
  scfg.HostKeys = {*host_key};
  auto down_t = Transport::NewServer(c, *down_stream, scfg);
  if (!down_t) {
    std::fprintf(stderr, "relay: %s\n", down_t.error().Message().c_str());
    return 1;
  }
  ServerAuthConfig acfg;
  acfg.NoneCallback = [](const std::string&) { return AuthDecision::kSuccess; };
  if (auto a = ServeAuthentication(c, **down_t, acfg); !a) {
    std::fprintf(stderr, "relay: serve auth: %s\n", a.error().Message().c_str());
    return 1;
  }

  auto up_stream = vdktest_ssh::DialLoopback(std::atoi(argv[2]));
  if (!up_stream) return 1;
  ClientConfig ccfg;
  ccfg.HostKeyCallback = [](const PublicKey&) { return errors::Status(); };
  auto up_t = Transport::NewClient(c, up_stream, ccfg);
  if (!up_t) return 1;
  ClientAuthConfig login;
  login.User = argv[3];
  login.Signers = {*client_key};
  if (auto a = Authenticate(c, **up_t, login); !a) {
    std::fprintf(stderr, "relay: login: %s\n", a.error().Message().c_str());
    return 1;
  }

  ConnectionConfig cc;
  cc.AcceptChannels = true;
  cc.AcceptGlobalRequests = true;
  Connection down(**down_t, cc), up(**up_t, cc);
  Threads threads;
  std::jthread down_run([&, c = c] {
    (void)down.Run(c);
    up.Close(c);
  });
  std::jthread up_run([&, c = c] {
    (void)up.Run(c);
    down.Close(c);
  });
  threads.Go([&, c = c] { RelayChannels(c, down, up, threads); });
  threads.Go([&, c = c] { RelayChannels(c, up, down, threads); });
  threads.Go([&, c = c] { RelayGlobal(c, down, up); });
  threads.Go([&, c = c] { RelayGlobal(c, up, down); });
  down_run.join();
  up_run.join();
  threads.JoinAll();
  return 0;
}
