// A relay for the interoperability tests, built from this package's server
// and client: the real ssh reaches it as its ProxyCommand (standard input
// and output), it accepts whoever connects, logs in to sshd on 127.0.0.1
// with a key, and relays every channel (either way), channel request and
// global request by name with its want-reply flag, every refusal with its
// reason and message, data, EOF and close.
// With --rekey, both sides re-exchange keys after every 256 KiB and every
// second.
//   ssh_test_relay [--rekey] HOSTKEY SSHD_PORT USER CLIENT_KEY
#include <cstdio>
#include <fstream>
#include <list>
#include <sstream>
#include <string_view>
#include <thread>

#include "ssh/connection.h"
#include "ssh/relay_harness.h"

namespace {

using namespace ssh;
using vdktest_ssh::RelayThreads;

// Copies data and extended data from a to b, whole packets in the order
// they came, until a's EOF, then sends EOF on b; relays a's requests to b and
// answers a with b's replies; once everything from a is through, closes b.
void Pump(const ctx::Context& c, std::shared_ptr<Channel> a, std::shared_ptr<Channel> b) {
  std::jthread requests([&] {
    // Each request goes on as it comes, each answer back once it comes.
    ReplyQueue answers(c, a->Budget());
    while (true) {
      auto r = a->NextRequest(c);
      if (!r) return;
      const bool want = r->WantReply;
      answers.Push(
          [&, r = std::move(*r)] { return b->StartRequest(c, r.Type, r.WantReply, r.Payload); },
          !want ? ReplyQueue::Give()
                : [&](const errors::Result<GlobalReply>& ok) { (void)a->Reply(c, ok && ok->OK); });
    }
  });
  while (true) {
    auto chunks = a->ReadChunks(c, 128 * 1024);
    if (!chunks || chunks->empty()) break;
    if (!b->WriteChunks(c, *chunks)) break;
  }
  (void)b->CloseWrite(c);
  requests.join();
  (void)b->Close(c);
}

// Opens each channel `from` accepts on `to` and pumps both ways.
void RelayChannels(const ctx::Context& c, Connection& from, Connection& to, RelayThreads& threads) {
  while (true) {
    auto nc = from.AcceptChannel(c);
    if (!nc) return;
    auto shared = std::make_shared<NewChannel>(std::move(*nc));
    threads.Go([&, c, shared] {
      auto out = to.OpenChannel(c, shared->Type(), shared->ExtraData(), ChannelRequests::kRead,
                                PeerClose::kByOwner);
      if (!out) {
        auto why = errors::As<OpenError>(out.error());
        (void)shared->Reject(c, why ? why->Reason : kOpenConnectFailed,
                             why ? why->Message : out.error().Message());
        return;
      }
      auto in = shared->Accept(c, (*out)->ConfirmationData(), ChannelRequests::kRead,
                               PeerClose::kByOwner);
      if (!in) return;
      std::jthread back([&, c] { Pump(c, *out, *in); });
      Pump(c, *in, *out);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool rekey = argc > 1 && std::string_view(argv[1]) == "--rekey";
  if (rekey) {
    --argc;
    ++argv;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: ssh_test_relay [--rekey] HOSTKEY SSHD_PORT USER CLIENT_KEY\n");
    return 2;
  }
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120));
  auto ends = vdktest_ssh::ConnectRelay(c, argv[1], std::atoi(argv[2]), argv[3], argv[4], rekey);
  if (!ends) return 1;

  RelayThreads threads;
  vdktest_ssh::RunRelay(c, *ends, threads, [&, c = c](Connection& from, Connection& to, bool) {
    RelayChannels(c, from, to, threads);
  });
  return 0;
}
