#include "testing/gateway_peer.h"

#include "build_paths.h"
#include "testing/files.h"

namespace vdktest {

GatewayPeer::GatewayPeer(const std::filesystem::path& dir, const GatewayPeerOptions& opts)
    : log_(dir / "gateway.log"), rdp_log_(dir / "rdp.log") {
  WriteFile(dir / "gateway.crt", opts.cert_chain_pem);
  WriteFile(dir / "gateway.key", opts.key_pem);
  nlohmann::json cfg = {{"log", log_.string()},
                        {"rdp_log", rdp_log_.string()},
                        {"cert_chain", (dir / "gateway.crt").string()},
                        {"key", (dir / "gateway.key").string()}};
  if (!opts.client_ca_pem.empty()) {
    WriteFile(dir / "gateway-client-ca.crt", opts.client_ca_pem);
    cfg["client_ca"] = (dir / "gateway-client-ca.crt").string();
  }
  if (!opts.banner.empty()) cfg["banner"] = opts.banner;
  if (opts.vaulted_ssh || opts.vaulted_rdp) {
    cfg["capabilities"] = {{"ssh", opts.vaulted_ssh.value_or(false)},
                           {"rdp", opts.vaulted_rdp.value_or(false)}};
  }
  nlohmann::json rdp = nlohmann::json::object();
  if (opts.rdp_identities) rdp["identities"] = *opts.rdp_identities;
  WriteFile(dir / "rdp-launch.pem", opts.rdp_launch);
  rdp["launch"] = (dir / "rdp-launch.pem").string();
  if (!opts.rdp_verify.empty()) {
    WriteFile(dir / "rdp-verify.pem", opts.rdp_verify);
    rdp["verify"] = (dir / "rdp-verify.pem").string();
    rdp["verify_id"] = opts.rdp_verify_id;
  }
  cfg["rdp"] = std::move(rdp);
  peer_.emplace(VDK_GATEWAY_PEER_SCRIPT, opts.tls12_only ? "tls12" : "serve", dir, std::move(cfg));
}

}  // namespace vdktest
