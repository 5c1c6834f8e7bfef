// A gateway for tests, on the RPC server of utils/ugrpc: its SSH stream
// records the first message, sends scripted answers, then either relays the
// stream to the "host:port" that the opaque hop text names (a convention
// of the test gateways) or records the sizes of the data messages that
// come; its capability service answers a set flag.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "gateway.grpc.pb.h"
#include "ssh/stream.h"
#include "utils/ugrpc/client.h"

namespace local::gwclient::testsupport {

// The gateway's side: sends the scripted answers, then relays to the
// "host:port" the hop text names, or records what comes and ends.
class FakeSSH final : public gateway::SSH::Service {
 public:
  std::vector<gateway::SSHStreamResponse> script;
  bool relay = false;

  grpc::Status Stream(grpc::ServerContext* sc,
                      grpc::ServerReaderWriter<gateway::SSHStreamResponse,
                                               gateway::SSHStreamRequest>* rw) override {
    gateway::SSHStreamRequest first;
    if (!rw->Read(&first)) return grpc::Status::OK;
    {
      std::lock_guard lk(mu);
      inits.push_back(first);
    }
    for (const auto& m : script) rw->Write(m);
    if (!relay) {
      gateway::SSHStreamRequest req;
      while (rw->Read(&req)) {
        std::lock_guard lk(mu);
        sizes.push_back(req.data().data().size());
        total += req.data().data().size();
        cv.notify_all();
      }
      return grpc::Status::OK;
    }
    auto c = ctx::WithCancel(ctx::Background());
    auto tcp = utils::ugrpc::DialTCP(c.first, first.init().req());
    if (!tcp) return grpc::Status(grpc::StatusCode::UNAVAILABLE, tcp.error().Message());
    std::thread up([&] {
      gateway::SSHStreamRequest req;
      while (rw->Read(&req)) {
        const auto& d = req.data().data();
        if (!(*tcp)->Write(c.first,
                           ssh::ByteView(reinterpret_cast<const uint8_t*>(d.data()), d.size()))) {
          break;
        }
      }
      (*tcp)->Close();
    });
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = (*tcp)->Read(c.first, buf);
      if (!n || *n == 0 || sc->IsCancelled()) break;
      gateway::SSHStreamResponse r;
      r.mutable_data()->set_data(std::string(reinterpret_cast<char*>(buf.data()), *n));
      if (!rw->Write(r)) break;
    }
    (*tcp)->Close();
    c.second();
    up.join();
    return grpc::Status::OK;
  }

  size_t Total() {
    std::lock_guard lk(mu);
    return total;
  }
  bool WaitTotal(size_t want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return total >= want; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<gateway::SSHStreamRequest> inits;
  std::vector<size_t> sizes;
  size_t total = 0;
};

class FakeMetadata final : public gateway::GatewayMetadataService::Service {
 public:
  bool ssh = false;
  grpc::Status Capabilities(grpc::ServerContext*, const gateway::GatewayCapabilitiesRequest*,
                            gateway::GatewayCapabilitiesResponse* resp) override {
    resp->set_vaultedpasswordssh(ssh);
    return grpc::Status::OK;
  }
};

}  // namespace local::gwclient::testsupport
