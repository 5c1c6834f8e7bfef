// For tests: a broker of our own in the test process, serving the RDPTunnel
// service on a loopback port over TLS that requires a client certificate.
// CreateSession seals its password to the key of the certificate the call's
// connection showed, the way a broker does (a fresh 32-byte session key,
// AES key first and HMAC key last, wrapped with RSA-OAEP-256); the answer
// can be bent for bad-input cases. GetRDPServerCert answers a set
// fingerprint; TransportRDP echoes every frame's data and records each
// frame; RunPsScript runs a fixed little script. Every call is recorded.
//
// Threads: the accessors may be called from any thread while calls run.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vdktest {

struct FakeBrokerOptions {
  // The chain it presents (leaf first; an intermediate after it makes two
  // certificates) and the leaf's key, PEM.
  std::string cert_chain_pem{};
  std::string key_pem{};
  // Sealed into CreateSession's answer (type 0) when type is unset.
  std::string password = "s3cret pass";
  // Set: the answer carries this type and no key or password.
  std::optional<int> type{};
  // Bad seals: a session key of this many bytes instead of 32 (0: 32), a
  // tag with its last byte flipped.
  size_t session_key_size = 0;
  bool bad_tag = false;
  std::string session_id = "sess-1";
  std::string domain = "CORP";
  std::string fingerprint{};
  // TransportRDP fails at once with PERMISSION_DENIED "no stream for you".
  bool refuse_transport = false;
  // TransportRDP fails with UNKNOWN "broker dropped the stream" after
  // echoing this many frames (0: never).
  int drop_after_frames = 0;
  // Off: frames are echoed but not kept (long transfers).
  bool record_frames = true;
};

struct BrokerCall {
  std::string method;      // "CreateSession", "GetRDPServerCert", ...
  std::string user_agent;  // as the client sent it
  std::string client_cert_der;
  bool password_login = false;  // CreateSession's flag
};

struct BrokerFrame {
  std::string data;
  std::string session_id;
};

class FakeBroker {
 public:
  explicit FakeBroker(FakeBrokerOptions opts);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // "127.0.0.1:PORT".
  std::string Addr() const { return addr_; }
  std::vector<BrokerCall> Calls() const;
  // The frames of every TransportRDP stream so far, streams in the order
  // they began, frames as received.
  std::vector<std::vector<BrokerFrame>> Streams() const;
  // How many TransportRDP streams the client half-closed (the broker read
  // the end of the client's direction).
  int HalfClosed() const;
  // Waits until HalfClosed() reaches n; whether it did within bound.
  bool WaitHalfClosed(int n, std::chrono::milliseconds bound) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string addr_;
};

}  // namespace vdktest
