// For tests: a broker independent of ours, on python3-grpcio (a PythonPeer) with generic
// handlers on raw bytes (src/testing/broker_peer.py). It serves the
// RDPTunnel service on a loopback port, over TLS requiring client
// certificates or in plaintext, logs each call (method, user agent, request
// bytes, client certificate) and answers as configured. Stopped, by its own
// process, when the object goes.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/python_peer.h"

namespace vdktest {

struct BrokerPeerOptions {
  // PEM; empty cert_chain: plaintext.
  std::string cert_chain_pem;
  std::string key_pem;
  // PEM; set: client certificates are required and verified against it.
  std::string client_ca_pem;
  // The CreateSession answer's bytes.
  std::string answer;
  // Every call fails with this status name ("PERMISSION_DENIED") and text.
  std::optional<std::pair<std::string, std::string>> error;
  // Set: CreateSession seals this password to the client certificate's
  // key and answers it with session_id and domain; with type set, that type
  // alone (no key or password).
  std::optional<std::string> seal_password{};
  std::optional<int> type{};
  std::string session_id{};
  std::string domain{};
  // GetRDPServerCert's answer.
  std::string fingerprint{};
};

class BrokerPeer {
 public:
  static bool Available();

  // Files go to dir, which must outlive the peer.
  BrokerPeer(const std::filesystem::path& dir, const BrokerPeerOptions& opts);
  ~BrokerPeer();
  BrokerPeer(const BrokerPeer&) = delete;
  BrokerPeer& operator=(const BrokerPeer&) = delete;

  int Port() const;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  // One record per call, oldest first: "method", "user_agent", "request"
  // (hex), "client_cert" (PEM, empty when none); a TransportRDP stream adds
  // one record per frame received ("method" "frame", "data" and
  // "session_id" in hex) and "half-close" when the client ended its side.
  std::vector<nlohmann::json> Calls() const;

  // A python3-grpcio TLS client's one CreateSession to target, presenting
  // cert/key and trusting ca for the server name name: the answer in hex or
  // "error <CODE> <details>".
  static std::string Call(const std::filesystem::path& dir, const std::string& target,
                          const std::string& ca_pem, const std::string& cert_pem,
                          const std::string& key_pem, const std::string& name,
                          const std::string& request);

 private:
  std::filesystem::path log_;
  std::optional<PythonPeer> peer_;
};

}  // namespace vdktest
