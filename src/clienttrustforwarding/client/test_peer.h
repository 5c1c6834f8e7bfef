// For tests: an in-process forwarding peer, the generated service on a Unix
// socket, with scripted answers and call counts. A silent peer takes calls
// and never answers them (until the caller gives up or the peer stops).
// Header-only; its members are safe from any thread.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_trust_forwarding.grpc.pb.h"

namespace clienttrustforwarding::client {

// Handlers run on the RPC library's threads while the test changes the script, so the answers and
// recorded requests sit behind mu_ and the plain counters are atomic.
class TestPeer final : public client_trust_forwarding::ClientTrustForwarding::Service {
 public:
  explicit TestPeer(const std::string& socket_path) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_path, grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    // A failed start is recorded as a test failure and leaves server_ null, which the destructor
    // allows for.
    if (server_ == nullptr) ADD_FAILURE() << "TestPeer: cannot listen on " << socket_path;
  }
  ~TestPeer() override {
    // Set before Shutdown, so that a silent call sees it at its next 5 ms check and returns;
    // otherwise Shutdown would wait out its five seconds for that call.
    stopping_ = true;
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  // The next answers to token requests; nullopt makes the peer silent.
  void SetToken(std::optional<client_trust_forwarding::TrustForwardResponse> resp) {
    std::lock_guard lock(mu_);
    token_ = std::move(resp);
  }
  void SetTeamInfo(client_trust_forwarding::TeamInfoResponse info) {
    std::lock_guard lock(mu_);
    info_ = std::move(info);
  }
  std::vector<client_trust_forwarding::TrustForwardRequest> TokenRequests() const {
    std::lock_guard lock(mu_);
    return token_requests_;
  }
  int TokenCalls() const {
    std::lock_guard lock(mu_);
    // Counts recorded requests, so calls that got no answer are included.
    return static_cast<int>(token_requests_.size());
  }
  int TeamInfoCalls() const { return team_calls_; }
  int PingCalls() const { return ping_calls_; }

  grpc::Status RequestTrustForwardToken(
      grpc::ServerContext* sc, const client_trust_forwarding::TrustForwardRequest* req,
      client_trust_forwarding::TrustForwardResponse* resp) override {
    std::optional<client_trust_forwarding::TrustForwardResponse> answer;
    {
      // Recording and copying happen under the lock, the waiting below does not; holding it there
      // would block SetToken and TokenRequests for as long as a call stays silent.
      std::lock_guard lock(mu_);
      token_requests_.push_back(*req);
      answer = token_;
    }
    if (!answer) {
      // The answer was copied on arrival, so a later SetToken does not release a call already
      // waiting here.
      while (!sc->IsCancelled() && !stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return grpc::Status(grpc::StatusCode::CANCELLED, "caller went away");
    }
    *resp = *answer;
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext*, const client_trust_forwarding::PingRequest*,
                    client_trust_forwarding::PingResponse*) override {
    ++ping_calls_;
    return grpc::Status::OK;
  }
  grpc::Status RequestTeamInfo(grpc::ServerContext*,
                               const client_trust_forwarding::TeamInfoRequest*,
                               client_trust_forwarding::TeamInfoResponse* resp) override {
    // Counted before the check, so refused calls count too.
    ++team_calls_;
    std::lock_guard lock(mu_);
    if (!info_) {
      return grpc::Status(grpc::StatusCode::UNKNOWN,
                          "error: no valid team info defined for client trust forwarding");
    }
    *resp = *info_;
    return grpc::Status::OK;
  }

 private:
  mutable std::mutex mu_;
  std::optional<client_trust_forwarding::TrustForwardResponse> token_;
  std::optional<client_trust_forwarding::TeamInfoResponse> info_;
  std::vector<client_trust_forwarding::TrustForwardRequest> token_requests_;
  std::atomic<int> team_calls_{0};
  std::atomic<int> ping_calls_{0};
  std::atomic<bool> stopping_{false};
  // Declared last and so destroyed first, while the fields its handlers use still exist.
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace clienttrustforwarding::client
