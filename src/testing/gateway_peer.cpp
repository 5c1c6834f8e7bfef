#include "testing/gateway_peer.h"

#include "testing/files.h"

namespace vdktest {

GatewayPeer::GatewayPeer(const std::filesystem::path& dir, const GatewayPeerOptions& opts)
    : log_(dir / "gateway.log") {
  WriteFile(dir / "gateway.crt", opts.cert_chain_pem);
  WriteFile(dir / "gateway.key", opts.key_pem);
  nlohmann::json cfg = {{"log", log_.string()},
                        {"cert_chain", (dir / "gateway.crt").string()},
                        {"key", (dir / "gateway.key").string()}};
  if (!opts.client_ca_pem.empty()) {
    WriteFile(dir / "gateway-client-ca.crt", opts.client_ca_pem);
    cfg["client_ca"] = (dir / "gateway-client-ca.crt").string();
  }
  if (!opts.banner.empty()) cfg["banner"] = opts.banner;
  if (opts.vaulted_ssh) cfg["capabilities"] = {{"ssh", *opts.vaulted_ssh}};
  peer_.emplace(VDK_GATEWAY_PEER_SCRIPT, opts.tls12_only ? "tls12" : "serve", dir, std::move(cfg));
}

}  // namespace vdktest
