#include "testing/broker_peer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "build_paths.h"
#include "testing/files.h"
#include "text/hex.h"

namespace vdktest {

namespace fs = std::filesystem;

namespace {

constexpr char kPython[] = "/usr/bin/python3";

}  // namespace

bool BrokerPeer::Available() { return PythonPeer::Available(); }

BrokerPeer::BrokerPeer(const fs::path& dir, const BrokerPeerOptions& opts)
    : log_(dir / "broker.log") {
  nlohmann::json cfg;
  cfg["log"] = log_.string();
  if (!opts.cert_chain_pem.empty()) {
    WriteFile(dir / "broker.crt", opts.cert_chain_pem);
    WriteFile(dir / "broker.key", opts.key_pem);
    cfg["cert_chain"] = (dir / "broker.crt").string();
    cfg["key"] = (dir / "broker.key").string();
  }
  if (!opts.client_ca_pem.empty()) {
    WriteFile(dir / "broker-client-ca.crt", opts.client_ca_pem);
    cfg["client_ca"] = (dir / "broker-client-ca.crt").string();
  }
  cfg["answer_hex"] = text::HexEncode(opts.answer);
  if (opts.error) cfg["error"] = {opts.error->first, opts.error->second};
  if (opts.seal_password) {
    cfg["seal"] = *opts.seal_password;
    cfg["session_id"] = opts.session_id;
    cfg["domain"] = opts.domain;
    if (opts.type) cfg["type"] = *opts.type;
  }
  cfg["fingerprint_hex"] = text::HexEncode(opts.fingerprint);
  peer_.emplace(VDK_BROKER_PEER_SCRIPT, "serve", dir, std::move(cfg));
}

BrokerPeer::~BrokerPeer() = default;

int BrokerPeer::Port() const { return peer_->Port(); }

std::vector<nlohmann::json> BrokerPeer::Calls() const { return PythonPeer::LogLines(log_); }

std::string BrokerPeer::Call(const fs::path& dir, const std::string& target,
                             const std::string& ca_pem, const std::string& cert_pem,
                             const std::string& key_pem, const std::string& name,
                             const std::string& request) {
  WriteFile(dir / "call-ca.crt", ca_pem);
  WriteFile(dir / "call.crt", cert_pem);
  WriteFile(dir / "call.key", key_pem);
  nlohmann::json cfg = {{"target", target},
                        {"ca", (dir / "call-ca.crt").string()},
                        {"cert", (dir / "call.crt").string()},
                        {"key", (dir / "call.key").string()},
                        {"name", name},
                        {"request_hex", text::HexEncode(request)}};
  process::Command cmd;
  cmd.name = kPython;
  cmd.args = {VDK_BROKER_PEER_SCRIPT, "call", cfg.dump()};
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto r = process::Run(c, cmd);
  cancel();
  if (!r) return "run failed: " + r.error().Message();
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vdktest
