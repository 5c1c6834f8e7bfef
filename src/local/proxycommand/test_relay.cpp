// A relay for the tests of the bridge's channel relays: the real ssh
// reaches it as its ProxyCommand, it logs in to sshd, and relays every
// channel with the relay form asked for ("1": the first form, "3": the
// default form) and global requests with their answers; agent channels
// that sshd opens are answered by the bridge agent from a keyring holding
// CLIENT_KEY (comment "bridge agent"), never passed on to ssh.
//   proxycommand_test_relay FORM HOSTKEY SSHD_PORT USER CLIENT_KEY
#include <atomic>
#include <cstdio>
#include <string_view>

#include "local/proxycommand/bridge_agent.h"
#include "local/proxycommand/proxied_channel.h"
#include "local/proxycommand/proxy2.h"
#include "ssh/agent.h"
#include "ssh/relay_harness.h"

namespace {

using namespace local::proxycommand;
using vdktest_ssh::RelayThreads;

struct Relay {
  bool first_form = false;
  std::shared_ptr<ssh::Keyring> agent;
  std::atomic<int64_t> ids{0};
  RelayThreads threads;

  void Channels(const ctx::Context& c, ssh::Connection& from, ssh::Connection& to,
                bool from_target) {
    while (true) {
      auto nc = from.AcceptChannel(c);
      if (!nc) return;
      auto shared = std::make_shared<ssh::NewChannel>(std::move(*nc));
      threads.Go([this, &to, c, shared, from_target] {
        if (from_target && shared->Type() == "auth-agent@openssh.com") {
          auto ch = shared->Accept(c, {}, ssh::ChannelRequests::kRead, ssh::PeerClose::kByOwner);
          if (!ch) return;
          (void)BridgeAgent(++ids, c, NewSSHLeg(*ch), agent, NullRequestObserver()).Run();
          return;
        }
        auto out = to.OpenChannel(c, shared->Type(), shared->ExtraData(),
                                  ssh::ChannelRequests::kRead, ssh::PeerClose::kByOwner);
        if (!out) {
          auto why = errors::As<ssh::OpenError>(out.error());
          (void)shared->Reject(c, why ? why->Reason : ssh::kOpenConnectFailed,
                               why ? why->Message : out.error().Message());
          return;
        }
        auto in = shared->Accept(c, (*out)->ConfirmationData(), ssh::ChannelRequests::kRead,
                                 ssh::PeerClose::kByOwner);
        if (!in) return;
        int64_t id = ++ids;
        auto opened = NewSSHLeg(*out), accepted = NewSSHLeg(*in);
        errors::Status s;
        if (first_form) {
          s = ProxiedChannel(id, c, opened, accepted, shared->Type(), NullRequestObserver()).Run();
        } else {
          s = Proxy2(shared->Type(), id, c, opened, accepted, NullRequestObserver()).Run();
        }
        if (!s && !errors::Is(s.error(), stream::ErrEOF()))
          std::fprintf(stderr, "relay: channel %lld: %s\n", (long long)id,
                       s.error().Message().c_str());
      });
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::string_view(argv[1]) != "1" && std::string_view(argv[1]) != "3")) {
    std::fprintf(stderr, "usage: proxycommand_test_relay 1|3 HOSTKEY SSHD_PORT USER CLIENT_KEY\n");
    return 2;
  }
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120));
  auto ends = vdktest_ssh::ConnectRelay(c, argv[2], std::atoi(argv[3]), argv[4], argv[5]);
  if (!ends) return 1;
  Relay relay;
  relay.first_form = std::string_view(argv[1]) == "1";
  auto key = ssh::ParsePrivateKey(vdktest_ssh::ReadText(argv[5]));
  if (!key) return 1;
  relay.agent = ssh::NewSignerKeyring({{*key, "bridge agent"}});

  vdktest_ssh::RunRelay(c, *ends, relay.threads,
                        [&, c = c](ssh::Connection& from, ssh::Connection& to, bool from_target) {
                          relay.Channels(c, from, to, from_target);
                        });
  return 0;
}
