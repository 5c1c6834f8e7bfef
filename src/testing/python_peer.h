// PythonPeer: a server of a test's own written in Python and run by
// /usr/bin/python3 (Debian's, which has python3-grpcio; a python3 earlier
// on PATH may lack it): "SCRIPT MODE CONFIG_JSON", where the script writes
// the port it listens on to CONFIG["port_file"] (added here). The peers
// built on it are independent of our RPC code, for wire-compatibility
// tests. Stopped, by its own process, when the object goes.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "process/process.h"

namespace vdktest {

class PythonPeer {
 public:
  // Whether /usr/bin/python3 can import the module.
  static bool Available(const std::string& module = "grpc");

  // Starts the script and waits (up to 60 s) for its port; records a test
  // failure when it does not come, at once (with what it wrote to standard
  // error) when the script ends first. dir holds the port file and must
  // outlive the peer.
  PythonPeer(const std::filesystem::path& script, const std::string& mode,
             const std::filesystem::path& dir, nlohmann::json cfg);
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits for the script to end by itself (one that runs to an end, such as
  // a client) and returns its output (standard error captured). Fails as
  // process::Process::Wait does: an ExitError for a non-zero exit. A second
  // call, or one on a peer that did not start, fails with
  // process::ErrFinished.
  errors::Result<process::Output> Wait();

  // The JSON lines of a log file the script appends to, oldest first.
  static std::vector<nlohmann::json> LogLines(const std::filesystem::path& log);

 private:
  int port_ = 0;
  ctx::CancelFunc cancel_;
  std::optional<process::Process> proc_;
};

}  // namespace vdktest
