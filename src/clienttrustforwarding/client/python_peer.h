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
#include <vector>

#include "build_paths.h"
#include "process/process.h"
#include "testing/await_ready.h"
#include "testing/other_user.h"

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
  // With as_other_user the peer runs as vdktest::kOtherUid, from a copy of
  // the script beside the socket (whose folder must be open to that user):
  // the tree may lie where only its owner can enter.
  PythonPeer(const std::filesystem::path& socket, nlohmann::json config, bool as_other_user = false)
      : log_(socket.string() + ".log") {
    config["log"] = log_;
    std::filesystem::path script = VDK_CTF_PYTHON_PEER;
    if (as_other_user) {
      auto staged = vdktest::StageForOtherUser(socket.parent_path(), script);
      if (!staged) {
        ADD_FAILURE() << "the python peer: " << staged.error().Message();
        return;
      }
      script = *staged;
    }
    process::Command cmd;
    cmd.name = "/usr/bin/python3";
    cmd.args = {script.string(), socket.string(), config.dump()};
    if (as_other_user) {
      auto as_other = vdktest::AsOtherUser(std::move(cmd));
      if (!as_other) {
        ADD_FAILURE() << "the python peer: " << as_other.error().Message();
        return;
      }
      cmd = std::move(*as_other);
    }
    cmd.stderr_sink = process::Sink::Capture();
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    cancel_ = cancel;
    auto p = process::Start(c, cmd);
    if (!p) {
      ADD_FAILURE() << "starting the python peer: " << p.error().Message();
      return;
    }
    proc_.emplace(std::move(*p));
    if (std::string why = vdktest::AwaitListeningOrExit(proc_, socket, std::chrono::seconds(60));
        !why.empty()) {
      ADD_FAILURE() << "the python peer did not listen: " << why;
    }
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
