// sshkit: a test harness of the program's SSH code (built with the tests,
// never installed). Usage: sshkit COMMAND ARGS...; see commands.h.
#include <cstdio>
#include <map>
#include <string>

#include "process/allocator.h"
#include "testing/sshkit/commands.h"

int main(int argc, char** argv) {
  // As the program runs: the gateway benchmark times this harness.
  process::TuneAllocator();
  const std::map<std::string, int (*)(const sshkit::Args&)> commands = {
      {"agent", sshkit::Agent},
      {"bridge", sshkit::Bridge},
      {"ask-password", sshkit::AskPassword},
      {"ask-hostkey", sshkit::AskHostkey},
      {"forward", sshkit::Forward},
      {"gateway-ssh", sshkit::GatewaySSH},
      {"gateway-rdp", sshkit::GatewayRDP},
      {"ssh-import", sshkit::SSHImport},
      {"known-hosts-import", sshkit::KnownHostsImport},
      {"resolve-cache", sshkit::ResolveCache},
      {"sweep", sshkit::Sweep},
      {"bridge-hostkey", sshkit::BridgeHostkey},
      {"known-hosts-add", sshkit::KnownHostsAdd},
      {"known-hosts-check", sshkit::KnownHostsCheck},
      {"ssh", sshkit::SSH},
  };
  if (argc < 2 || !commands.contains(argv[1])) {
    std::fprintf(stderr, "usage: sshkit COMMAND ARGS...\ncommands:");
    for (const auto& [name, fn] : commands) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 1;
  }
  return commands.at(argv[1])(sshkit::Args(argv + 2, argv + argc));
}
