// For tests: an access gateway independent of ours, on python3-grpcio (a
// PythonPeer) with the few gateway messages coded by hand
// (src/testing/gateway_peer.py). Over its own TLS, requiring client
// certificates from a CA when one is given, it relays each SSH stream to
// the "host:port" the stream's hop text names, sends a banner first when
// asked, answers the capability query when asked, and logs each stream's
// first message and the client's certificate. Its RDP streams log the hop
// text, ask for credentials when told, send the launch certificate and a
// certificate question when told, and echo data; the client's answers are
// logged. Or, with tls12_only, it is a bare TLS server that speaks TLS 1.2
// at most.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/python_peer.h"

namespace vdktest {

struct GatewayPeerOptions {
  // PEM: what the gateway presents (a chain, leaf first, is sent whole).
  std::string cert_chain_pem{};
  std::string key_pem{};
  // PEM; set: client certificates are required and verified against it.
  std::string client_ca_pem{};
  // Sent on each SSH stream before any data; none when empty.
  std::string banner{};
  // The capability answer's vaulted-password-SSH flag; unset: the
  // capability service is not served.
  std::optional<bool> vaulted_ssh{};
  // The same for RDP (either one set serves the capability service).
  std::optional<bool> vaulted_rdp{};
  bool tls12_only = false;
  // RDP streams: a credential request offering these first (none when
  // unset); the launch message's text (any bytes); a certificate question
  // after it with this text and id (none when the text is empty).
  std::optional<std::vector<std::string>> rdp_identities{};
  std::string rdp_launch{};
  std::string rdp_verify{};
  int64_t rdp_verify_id = 0;
};

class GatewayPeer {
 public:
  static bool Available() { return PythonPeer::Available(); }

  // Files go to dir, which must outlive the peer.
  GatewayPeer(const std::filesystem::path& dir, const GatewayPeerOptions& opts);

  int Port() const { return peer_->Port(); }
  std::string Addr() const { return peer_->Addr(); }
  // One record per SSH stream, oldest first: "req" (hex),
  // "connection_type", "version", "client_cert" (PEM).
  std::vector<nlohmann::json> Streams() const { return PythonPeer::LogLines(log_); }
  // The RDP streams' events, oldest first: "event" "init" ("hops", hex),
  // "creds" ("identity", "password"), "verify_response" ("id", "trusted").
  std::vector<nlohmann::json> RDPEvents() const { return PythonPeer::LogLines(rdp_log_); }

 private:
  std::filesystem::path log_;
  std::filesystem::path rdp_log_;
  std::optional<PythonPeer> peer_;
};

}  // namespace vdktest
