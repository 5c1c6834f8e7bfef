#include "testing/other_user.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "process/process.h"

namespace vdktest {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kNc = "/usr/bin/nc";
constexpr const char* kBash = "/bin/bash";

// The program as kOtherUid with the arguments given, input on its standard
// input; what it wrote to its standard output.
std::string RunAsOther(const char* program, std::vector<std::string> args,
                       const std::string& input) {
  process::Command cmd;
  cmd.name = kSetpriv;
  cmd.args = {"--reuid=" + std::to_string(kOtherUid), "--regid=" + std::to_string(kOtherUid),
              "--clear-groups", "--", program};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdin_source = process::Stdin::Bytes(input);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto r = process::Run(ctx::Background(), cmd);
  if (r) return r->out;
  // nc's exit status tells how the connection ended, not what was read.
  if (auto exit = errors::As<process::ExitError>(r.error())) return exit->out;
  return "";
}

std::string Exchange(std::vector<std::string> target, const std::string& input, int timeout) {
  std::vector<std::string> args = {"-N", "-w", std::to_string(timeout)};
  args.insert(args.end(), target.begin(), target.end());
  return RunAsOther(kNc, std::move(args), input);
}

}  // namespace

std::string CannotRunAsOtherUser() {
  if (::geteuid() != 0) return "only root can run a client as another user";
  for (const char* tool : {kSetpriv, kNc, kBash}) {
    if (!std::filesystem::exists(tool)) return std::string(tool) + " is not installed";
  }
  return "";
}

std::string OtherUserExchange(int port, const std::string& input, int timeout_seconds) {
  return Exchange({"127.0.0.1", std::to_string(port)}, input, timeout_seconds);
}

std::string OtherUserExchange(const std::string& unix_path, const std::string& input,
                              int timeout_seconds) {
  return Exchange({"-U", unix_path}, input, timeout_seconds);
}

void OtherUserSendAndClose(int port, const std::string& input) {
  // nc keeps its socket until the peer closes; the shell's redirection
  // closes it as soon as cat has written the input.
  RunAsOther(kBash, {"-c", "exec cat >/dev/tcp/127.0.0.1/\"$0\"", std::to_string(port)}, input);
}

}  // namespace vdktest
