// sshkit forward: a local port leading to a destination behind an alias's
// hop chain, served until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <thread>

#include "local/portforward/portforward.h"
#include "local/sshclient/dial.h"
#include "testing/sshkit/commands.h"

namespace sshkit {

int Forward(const Args& args) {
  size_t i = 0;
  sshutils::conf::Config cfg;
  if (std::string err; !ConfigFlag(args, &i, &cfg, &err)) return Fail(err);
  if (args.size() != i + 2) return Fail("usage: forward [-F CONFIG] ALIAS DEST");
  const std::string& alias = args[i];
  const std::string& dest = args[i + 1];

  // Blocked before any thread starts, and taken by the waiter below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto [setup, cancel_setup] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120));
  auto client = local::sshclient::Dial(setup, alias, cfg, false);
  if (!client) return Fail(client.error().Message());
  auto service = local::portforward::PortForwardViaV2(
      setup, std::shared_ptr<local::sshclient::Client>(std::move(*client)), dest);
  cancel_setup();
  if (!service) return Fail(service.error().Message());
  std::printf("%s\n", (*service)->ListenAddress().c_str());
  std::fflush(stdout);

  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::jthread waiter([&stop, cancel = cancel] {
    int sig = 0;
    sigwait(&stop, &sig);
    cancel();
  });
  (*service)->Run(c);
  waiter.join();
  return 0;
}

}  // namespace sshkit
