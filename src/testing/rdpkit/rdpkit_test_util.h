// Running the rdpkit program from its tests: the command, and a run whose
// "listening 127.0.0.1:PORT" line the test needs while it goes on.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "process/process.h"
#include "sysfd/sysfd.h"
#include "testing/files.h"
#include "testing/owned_child.h"

namespace rdpkit_test {

// rdpkit with args, both outputs captured.
inline process::Command Command(std::vector<std::string> args) {
  process::Command cmd;
  cmd.name = RDPKIT_PATH;
  cmd.args = std::move(args);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  return cmd;
}

struct Listening {
  errors::Result<process::Process> p;
  std::string line;  // the first line on stdout, "" when none came in 30 s
  int port = -1;
};

// Starts cmd with its stdout going to out_path and waits for the first line.
inline Listening StartListening(process::Command cmd, const std::filesystem::path& out_path) {
  sysfd::Fd out_fd(::open(out_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  cmd.stdout_sink = process::Sink::Fd(out_fd.get());
  Listening l{vdktest::StartOwned(ctx::Background(), std::move(cmd)), "", -1};
  if (!l.p) return l;
  std::string out;
  for (int i = 0; i < 3000 && out.find('\n') == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = vdktest::ReadFile(out_path);
  }
  if (size_t nl = out.find('\n'); nl != std::string::npos) {
    l.line = out.substr(0, nl + 1);
    if (size_t colon = l.line.rfind(':'); colon != std::string::npos) {
      l.port = std::atoi(l.line.c_str() + colon + 1);
    }
  }
  return l;
}

}  // namespace rdpkit_test
