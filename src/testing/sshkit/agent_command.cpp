#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "ssh/agent.h"
#include "sshagent/sshagent.h"
#include "sshutils/agent_keyring.h"
#include "sshutils/identity.h"
#include "testing/sshkit/commands.h"

namespace sshkit {

int Agent(const Args& args) {
  if (args.empty()) return Fail("usage: agent SOCKET [--local] KEY...");
  const std::string socket = args[0];
  bool local = false;
  std::vector<std::string> keys;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--local") {
      local = true;
    } else {
      keys.push_back(args[i]);
    }
  }

  // SIGTERM and SIGINT end the agent: blocked here, before any thread
  // starts, and taken by the waiting thread below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const ctx::Context bg = ctx::Background();
  auto keyring = sshutils::NewSignersKeyring();
  for (const std::string& path : keys) {
    auto signer = sshutils::LoadIdentityFile(bg, path, nullptr, false);
    if (!signer) return Fail(path + ": " + signer.error().Message());
    if (auto st = keyring->AddSigner({*signer, path}); !st) return Fail(st.error().Message());
  }
  std::vector<std::shared_ptr<ssh::Keyring>> members = {keyring};
  std::shared_ptr<ssh::AgentClient> user_agent;
  if (local) {
    auto a = sshutils::LocalHostAgent();
    if (!a) return Fail(a.error().Message());
    user_agent = *a;
    members.push_back(user_agent);
  }
  auto agent = sshagent::NewUnionAgent(std::move(members));

  auto fd = ssh::ListenUnix(socket);
  if (!fd) return Fail(fd.error().Message());
  std::printf("%s\n", socket.c_str());
  std::fflush(stdout);

  auto [c, cancel] = ctx::WithCancel(bg);
  std::jthread waiter([&stop, cancel = cancel] {
    int sig = 0;
    sigwait(&stop, &sig);
    cancel();
  });
  auto served = ssh::ServeAgentSocket(c, *fd, *agent);
  // Wakes the waiter when serving ended on its own.
  if (!c.Err()) kill(getpid(), SIGTERM);
  waiter.join();
  close(*fd);
  unlink(socket.c_str());
  if (!served) return Fail(served.error().Message());
  return 0;
}

}  // namespace sshkit
