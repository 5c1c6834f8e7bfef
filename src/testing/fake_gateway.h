// FakeGateway: an access gateway for tests on loopback, on the RPC server of
// utils/ugrpc: TLS 1.3 by default with a certificate of the test's own,
// client certificates required (verified against a CA when one is given),
// and the gateway's two services:
//  - the SSH stream: records the stream's first message, sends the scripted
//    answers (data, banners), then either relays the stream to the
//    "host:port" that the opaque hop text names (a convention of the test
//    gateways, so the service's fake hop lists can say where a target is)
//    or stays silent, recording the sizes of the data messages that come;
//  - the RDP stream: a script per test drives each stream through an
//    RDPSession (reads are recorded); by default it answers the first
//    message with the launch message carrying the gateway's own
//    certificate and then echoes every data message;
//  - the capability service, answering set flags (or absent altogether).
//
// Use: construct with options, set the script and flags, Start(); Stop()
// (or destruction) shuts the server down and joins every relay. The
// recorded values may be read from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway.grpc.pb.h"
#include "testing/test_ca.h"

namespace utils::ugrpc {
class Listener;
class Server;
}  // namespace utils::ugrpc

namespace vdktest {

struct FakeGatewayOptions {
  // What the gateway presents; cert_pem may hold a chain (leaf first).
  CertAndKey identity{};
  // TLS versions (wire codes, 0x0304 = 1.3); the defaults speak 1.3 only.
  uint16_t min_version = 0x0304;
  uint16_t max_version = 0;
  // Set: client certificates must lead to this CA. Empty: any client
  // certificate is required.
  std::string client_ca_pem{};
  // Serve the capability service (absent: its calls are unimplemented).
  bool capabilities = true;
};

class FakeGateway;

// One RDP stream as a test's script sees it. Every request read is
// recorded on the gateway (RDPRequests).
class RDPSession {
 public:
  using RW = grpc::ServerReaderWriter<gateway::RDPStreamResponse, gateway::RDPStreamRequest>;
  RDPSession(FakeGateway& gw, grpc::ServerContext* sc, RW* rw) : gw_(gw), sc_(sc), rw_(rw) {}
  // The next request; false at the stream's end.
  bool Read(gateway::RDPStreamRequest* req);
  bool Write(const gateway::RDPStreamResponse& resp) { return rw_->Write(resp); }
  // Reads to the end, sending each data message back as it came.
  void Echo();
  grpc::ServerContext* Context() { return sc_; }

 private:
  FakeGateway& gw_;
  grpc::ServerContext* sc_;
  RW* rw_;
};

// A script's answers, made short.
gateway::RDPStreamResponse RDPLaunch(const std::string& pem);
gateway::RDPStreamResponse RDPCredentialRequest(const std::vector<std::string>& identities);
gateway::RDPStreamResponse RDPVerify(const std::string& pem, int64_t id);
gateway::RDPStreamResponse RDPData(const std::string& bytes);

class FakeGateway {
 public:
  explicit FakeGateway(FakeGatewayOptions options);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Binds 127.0.0.1 on a free port and serves; records a fatal failure when
  // it cannot (wrap in ASSERT_NO_FATAL_FAILURE).
  void Start();
  // Shuts down: open streams end. Idempotent; Start may follow.
  void Stop();
  // "127.0.0.1:PORT" once started.
  const std::string& Addr() const { return addr_; }

  // ---- scripting (before the streams it is to affect) ----
  // Answers sent on each SSH stream after its first message.
  void Script(std::vector<gateway::SSHStreamResponse> answers);
  // Relay each stream to the "host:port" of its hop text (the default), or
  // stay silent and record.
  void Relay(bool on) { relay_ = on; }
  // The capability answer's vaulted-password flags.
  void VaultedSSH(bool on) { vaulted_ssh_ = on; }
  void VaultedRDP(bool on) { vaulted_rdp_ = on; }
  // What each RDP stream runs (empty: the default, launch then echo). The
  // script returns when the stream is to end.
  using RDPScript = std::function<void(RDPSession&)>;
  void ScriptRDP(RDPScript script);

  // ---- what happened ----
  // The first message of every SSH stream, oldest first.
  std::vector<gateway::SSHStreamRequest> Inits() const;
  // The sizes of the data messages a silent stream received.
  std::vector<size_t> Sizes() const;
  // Their bytes in all.
  size_t Total() const;
  // Waits (up to 20 s) until Total() reaches want.
  bool WaitTotal(size_t want) const;
  // Waits (up to 20 s) until n streams have begun.
  bool WaitStreams(size_t n) const;
  // Every request read on the RDP streams, oldest first.
  std::vector<gateway::RDPStreamRequest> RDPRequests() const;
  // Waits (up to 20 s) until n RDP requests have been read.
  bool WaitRDPRequests(size_t n) const;

 private:
  friend class RDPSession;
  class SSHService;
  class RDPService;
  class MetadataService;

  FakeGatewayOptions options_;
  std::unique_ptr<SSHService> ssh_;
  std::unique_ptr<RDPService> rdp_;
  std::unique_ptr<MetadataService> meta_;
  std::unique_ptr<utils::ugrpc::Server> server_;
  std::unique_ptr<utils::ugrpc::Listener> listener_;
  std::thread serving_;
  std::string addr_;
  std::atomic<bool> relay_{true};
  std::atomic<bool> vaulted_ssh_{false};
  std::atomic<bool> vaulted_rdp_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<gateway::SSHStreamResponse> script_;
  std::vector<gateway::SSHStreamRequest> inits_;
  RDPScript rdp_script_;
  std::vector<gateway::RDPStreamRequest> rdp_requests_;
  std::vector<size_t> sizes_;
  size_t total_ = 0;
};

}  // namespace vdktest
