/*
 * Runs a Python script as a test's peer and learns its port from a file. The constructor passes
 * that file's path in the JSON argument, then waits up to 60 s for the file or the script's exit.
 * proc_ holds the child until Wait or the destructor has waited for it.
 */
#include "testing/python_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "testing/await_ready.h"
#include "testing/files.h"
#include "testing/owned_child.h"

namespace vdktest {

namespace fs = std::filesystem;

namespace {
constexpr char kPython[] = "/usr/bin/python3";
}  // namespace

bool PythonPeer::Available(const std::string& module) {
  if (!fs::exists(kPython)) return false;
  process::Command cmd;
  cmd.name = kPython;
  cmd.args = {"-c", "import " + module};
  return process::Run(ctx::Background(), cmd).has_value();
}

PythonPeer::PythonPeer(const fs::path& script, const std::string& mode, const fs::path& dir,
                       nlohmann::json cfg) {
  const fs::path port_file = dir / (mode + ".port");
  // A file left by an earlier peer of the same mode would otherwise end the wait below at once,
  // with an old port.
  fs::remove(port_file);
  cfg["port_file"] = port_file.string();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel_ = cancel;
  process::Command cmd;
  cmd.name = kPython;
  cmd.args = {script.string(), mode, cfg.dump()};
  cmd.stderr_sink = process::Sink::Capture();
  auto p = StartOwned(c, cmd);
  if (!p) {
    ADD_FAILURE() << "starting " << script << ": " << p.error().Message();
    return;
  }
  proc_.emplace(std::move(*p));
  if (std::string why = AwaitPathOrExit(proc_, port_file, std::chrono::seconds(60)); !why.empty()) {
    ADD_FAILURE() << script << " did not listen: " << why;
    return;
  }
  port_ = std::stoi(ReadFile(port_file));
}

errors::Result<process::Output> PythonPeer::Wait() {
  if (!proc_) return errors::Fail(process::ErrFinished());
  auto out = proc_->Wait();
  // Makes a second Wait fail with ErrFinished and leaves the destructor nothing to wait for.
  proc_.reset();
  return out;
}

PythonPeer::~PythonPeer() {
  if (cancel_) cancel_();
  if (proc_) (void)proc_->Wait();
}

std::vector<nlohmann::json> PythonPeer::LogLines(const fs::path& log) {
  std::vector<nlohmann::json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a malformed line yields a discarded value and keeps its place.
    out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

}  // namespace vdktest
