#include "testing/fake_gateway.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ctx/ctx.h"
#include "ssh/stream.h"
#include "utils/ugrpc/client.h"
#include "utils/ugrpc/server.h"
#include "utils/ugrpc/tls.h"

namespace vdktest {

namespace ug = utils::ugrpc;

namespace {
constexpr auto kWait = std::chrono::seconds(20);
// How long a relay whose target ended waits for the client to end its side
// before it cancels the call.
constexpr auto kClientGrace = std::chrono::seconds(5);
// A relay moves what the target has sent in one block of up to this much:
// a busy stream goes in few large messages, a quiet one still at once.
constexpr size_t kRelayBuffer = 256 * 1024;
}  // namespace

class FakeGateway::SSHService final : public gateway::SSH::Service {
 public:
  explicit SSHService(FakeGateway& gw) : gw_(gw) {}

  grpc::Status Stream(grpc::ServerContext* sc,
                      grpc::ServerReaderWriter<gateway::SSHStreamResponse,
                                               gateway::SSHStreamRequest>* rw) override {
    gateway::SSHStreamRequest first;
    if (!rw->Read(&first)) return grpc::Status::OK;
    std::vector<gateway::SSHStreamResponse> script;
    {
      std::lock_guard lk(gw_.mu_);
      gw_.inits_.push_back(first);
      script = gw_.script_;
      gw_.cv_.notify_all();
    }
    for (const auto& m : script) rw->Write(m);
    if (!gw_.relay_) {
      gateway::SSHStreamRequest req;
      while (rw->Read(&req)) {
        std::lock_guard lk(gw_.mu_);
        gw_.sizes_.push_back(req.data().data().size());
        gw_.total_ += req.data().data().size();
        gw_.cv_.notify_all();
      }
      return grpc::Status::OK;
    }
    return Relay(sc, rw, first.init().req());
  }

 private:
  grpc::Status Relay(
      grpc::ServerContext* sc,
      grpc::ServerReaderWriter<gateway::SSHStreamResponse, gateway::SSHStreamRequest>* rw,
      const std::string& hostport) {
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    auto tcp = ug::DialTCP(c, hostport);
    if (!tcp) return grpc::Status(grpc::StatusCode::UNAVAILABLE, tcp.error().Message());
    std::mutex mu;
    std::condition_variable cv;
    bool client_ended = false;
    std::thread up([&, conn = *tcp] {
      gateway::SSHStreamRequest req;
      while (rw->Read(&req)) {
        const auto& d = req.data().data();
        if (!conn->Write(c, ssh::ByteView(reinterpret_cast<const uint8_t*>(d.data()), d.size()))) {
          break;
        }
      }
      conn->Close();
      std::lock_guard lk(mu);
      client_ended = true;
      cv.notify_all();
    });
    std::vector<uint8_t> buf(kRelayBuffer);
    for (;;) {
      auto n = (*tcp)->Read(c, buf);
      if (!n || *n == 0 || sc->IsCancelled()) break;
      gateway::SSHStreamResponse r;
      r.mutable_data()->set_data(std::string(reinterpret_cast<char*>(buf.data()), *n));
      if (!rw->Write(r)) break;
    }
    (*tcp)->Close();
    {
      // The target ended: the client normally ends its side at once; one
      // that does not is cut off so the relay never hangs.
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, kClientGrace, [&] { return client_ended; })) sc->TryCancel();
    }
    cancel();
    up.join();
    return grpc::Status::OK;
  }

  FakeGateway& gw_;
};

class FakeGateway::RDPService final : public gateway::RDP::Service {
 public:
  explicit RDPService(FakeGateway& gw) : gw_(gw) {}
  grpc::Status Stream(grpc::ServerContext* sc, RDPSession::RW* rw) override {
    RDPScript script;
    {
      std::lock_guard lk(gw_.mu_);
      script = gw_.rdp_script_;
    }
    RDPSession session(gw_, sc, rw);
    if (script) {
      script(session);
    } else {
      gateway::RDPStreamRequest init;
      if (!session.Read(&init)) return grpc::Status::OK;
      session.Write(RDPLaunch(gw_.options_.identity.cert_pem));
      session.Echo();
    }
    return grpc::Status::OK;
  }

 private:
  FakeGateway& gw_;
};

bool RDPSession::Read(gateway::RDPStreamRequest* req) {
  if (!rw_->Read(req)) return false;
  std::lock_guard lk(gw_.mu_);
  gw_.rdp_requests_.push_back(*req);
  gw_.cv_.notify_all();
  return true;
}

void RDPSession::Echo() {
  gateway::RDPStreamRequest req;
  while (Read(&req)) {
    if (req.resp_case() == gateway::RDPStreamRequest::kData) Write(RDPData(req.data().data()));
  }
}

gateway::RDPStreamResponse RDPLaunch(const std::string& pem) {
  gateway::RDPStreamResponse r;
  r.mutable_launch_rdp_client()->set_pemencodedcertificate(pem);
  return r;
}

gateway::RDPStreamResponse RDPCredentialRequest(const std::vector<std::string>& identities) {
  gateway::RDPStreamResponse r;
  auto* req = r.mutable_req();
  for (const auto& id : identities) req->add_adidentities(id);
  return r;
}

gateway::RDPStreamResponse RDPVerify(const std::string& pem, int64_t id) {
  gateway::RDPStreamResponse r;
  r.mutable_verify_target_x509_request()->set_pemencodedcertificate(pem);
  r.mutable_verify_target_x509_request()->set_id(id);
  return r;
}

gateway::RDPStreamResponse RDPData(const std::string& bytes) {
  gateway::RDPStreamResponse r;
  r.mutable_data()->set_data(bytes);
  return r;
}

class FakeGateway::MetadataService final : public gateway::GatewayMetadataService::Service {
 public:
  explicit MetadataService(FakeGateway& gw) : gw_(gw) {}
  grpc::Status Capabilities(grpc::ServerContext*, const gateway::GatewayCapabilitiesRequest*,
                            gateway::GatewayCapabilitiesResponse* resp) override {
    resp->set_vaultedpasswordssh(gw_.vaulted_ssh_);
    resp->set_vaultedpasswordrdp(gw_.vaulted_rdp_);
    return grpc::Status::OK;
  }

 private:
  FakeGateway& gw_;
};

FakeGateway::FakeGateway(FakeGatewayOptions options)
    : options_(std::move(options)),
      ssh_(std::make_unique<SSHService>(*this)),
      rdp_(std::make_unique<RDPService>(*this)),
      meta_(std::make_unique<MetadataService>(*this)) {}

FakeGateway::~FakeGateway() { Stop(); }

void FakeGateway::Start() {
  ug::Config tls;
  auto pair = ug::X509KeyPair(options_.identity.cert_pem, options_.identity.key_pem);
  ASSERT_TRUE(pair) << pair.error().Message();
  tls.Certificates.push_back(*pair);
  tls.MinVersion = options_.min_version;
  tls.MaxVersion = options_.max_version;
  tls.ClientAuthMode = ug::ClientAuth::kRequireAny;
  if (!options_.client_ca_pem.empty()) {
    auto ca = ug::UnmarshalX509Certificate(options_.client_ca_pem);
    ASSERT_TRUE(ca) << ca.error().Message();
    tls.ClientCAs.push_back(*ca);
    tls.ClientAuthMode = ug::ClientAuth::kRequireAndVerify;
  }
  ug::ServerOptions opts;
  opts.Creds = ug::NewTLSWithALPNDisabled(&tls);
  std::vector<grpc::Service*> services = {ssh_.get(), rdp_.get()};
  if (options_.capabilities) services.push_back(meta_.get());
  auto server = ug::Server::New(services, opts);
  ASSERT_TRUE(server) << server.error().Message();
  auto listener = ug::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  server_ = std::move(*server);
  listener_ = std::move(*listener);
  addr_ = listener_->Addr();
  serving_ = std::thread([this] { (void)server_->Serve(ctx::Background(), *listener_); });
}

void FakeGateway::Stop() {
  if (server_) server_->Shutdown();
  if (serving_.joinable()) serving_.join();
  server_.reset();
  listener_.reset();
}

void FakeGateway::Script(std::vector<gateway::SSHStreamResponse> answers) {
  std::lock_guard lk(mu_);
  script_ = std::move(answers);
}

std::vector<gateway::SSHStreamRequest> FakeGateway::Inits() const {
  std::lock_guard lk(mu_);
  return inits_;
}

std::vector<size_t> FakeGateway::Sizes() const {
  std::lock_guard lk(mu_);
  return sizes_;
}

size_t FakeGateway::Total() const {
  std::lock_guard lk(mu_);
  return total_;
}

bool FakeGateway::WaitTotal(size_t want) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kWait, [&] { return total_ >= want; });
}

bool FakeGateway::WaitStreams(size_t n) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kWait, [&] { return inits_.size() >= n; });
}

}  // namespace vdktest

namespace vdktest {

void FakeGateway::ScriptRDP(RDPScript script) {
  std::lock_guard lk(mu_);
  rdp_script_ = std::move(script);
}

std::vector<gateway::RDPStreamRequest> FakeGateway::RDPRequests() const {
  std::lock_guard lk(mu_);
  return rdp_requests_;
}

bool FakeGateway::WaitRDPRequests(size_t n) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kWait, [&] { return rdp_requests_.size() >= n; });
}

}  // namespace vdktest
