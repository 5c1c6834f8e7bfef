// For tests: a forwarding peer independent of ours, on Debian's
// python3-grpcio (run by /usr/bin/python3: a python3 earlier on PATH may
// lack it) with a generic handler on raw bytes, so our client and the
// protocol file are checked against another implementation of the wire.
// The script is named by VDK_CTF_PYTHON_PEER (a compile definition of the
// test). The peer is stopped, by its own process, when this object goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "process/process.h"

namespace clienttrustforwarding::client {

class PythonPeer {
 public:
  static bool Available() {
    if (!std::filesystem::exists("/usr/bin/python3")) return false;
    process::Command cmd;
    cmd.name = "/usr/bin/python3";
    cmd.args = {"-c", "import grpc"};
    return process::Run(ctx::Background(), cmd).has_value();
  }

  // Serves on socket; config as the script documents, "log" filled in.
  // A non-empty run_as is a command that runs the peer (e.g. setpriv with
  // another user); the socket's directory must then be writable to it.
  PythonPeer(const std::filesystem::path& socket, nlohmann::json config,
             std::vector<std::string> run_as = {})
      : log_(socket.string() + ".log") {
    config["log"] = log_;
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    cancel_ = cancel;
    process::Command cmd;
    cmd.name = "/usr/bin/python3";
    cmd.args = {VDK_CTF_PYTHON_PEER, socket.string(), config.dump()};
    if (!run_as.empty()) {
      cmd.args.insert(cmd.args.begin(), cmd.name);
      cmd.args.insert(cmd.args.begin(), run_as.begin() + 1, run_as.end());
      cmd.name = run_as[0];
    }
    cmd.stderr_sink = process::Sink::Capture();
    auto p = process::Start(c, cmd);
    if (!p) {
      ADD_FAILURE() << "starting the python peer: " << p.error().Message();
      return;
    }
    proc_.emplace(std::move(*p));
    // Listening once the socket exists.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!std::filesystem::exists(socket)) ADD_FAILURE() << "the python peer did not listen";
  }
  ~PythonPeer() {
    if (cancel_) cancel_();
    if (proc_) (void)proc_->Wait();
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // One "<method> <request hex>" per call received, oldest first.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string log_;
  ctx::CancelFunc cancel_;
  std::optional<process::Process> proc_;
};

}  // namespace clienttrustforwarding::client
