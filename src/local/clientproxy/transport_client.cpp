#include "local/clientproxy/transport_client.h"

#include "crypto/crypto.h"
#include "keyutil/keyutil.h"
#include "local/clientproxy/clientproxy.h"
#include "logfields/logfields.h"
#include "svc/tunnel/tunnel.h"
#include "utils/ugrpc/creds.h"

namespace local::clientproxy {

namespace {

// The name the broker sees in the user agent: "vdk-proxy/<version>".
constexpr const char* kUserAgentName = "proxy";
// How long a broker has to end the stream after the client's half-close.
constexpr std::chrono::seconds kStreamEndGrace{5};

// The far side of a kind-0 relay: the TransportRDP stream, whose first frame
// carries the session id.
class RDPProxyTunnel final : public ProxyTunnel {
 public:
  RDPProxyTunnel(std::string session_id, std::unique_ptr<svc::tunnel::TransportRDPStream> s)
      : session_id_(std::move(session_id)), grpc_tunnel_(std::move(s)) {}

  errors::Status Send(std::string_view data) override {
    svc::tunnel::TransportData frame;
    // Empty after the first frame, and proto3 leaves empty bytes unwritten.
    frame.set_sessionid(std::move(session_id_));
    session_id_.clear();
    frame.set_data(data.data(), data.size());
    return grpc_tunnel_->Send(frame);
  }

  errors::Result<std::string> Recv() override {
    auto frame = grpc_tunnel_->Recv();
    if (!frame) return errors::Fail(frame.error());
    return std::move(*frame->mutable_data());
  }

  std::optional<std::string> TryRecv() override {
    auto frame = grpc_tunnel_->TryRecv();
    if (!frame) return std::nullopt;
    return std::move(*frame->mutable_data());
  }

  errors::Status CloseSend() override { return grpc_tunnel_->CloseSend(); }

  void OfferBlocks(std::function<bool(std::string& block)> take) override {
    if (!take) {
      grpc_tunnel_->SetTaker({});
      return;
    }
    grpc_tunnel_->SetTaker([take = std::move(take)](svc::tunnel::TransportData& frame) {
      return take(*frame.mutable_data());
    });
  }

  // Ends the call: a Recv blocked on the broker returns.
  void Cancel() { grpc_tunnel_->Context()->TryCancel(); }

 private:
  std::string session_id_;  // touched by Send only
  std::unique_ptr<svc::tunnel::TransportRDPStream> grpc_tunnel_;
};

}  // namespace

TransportClient::TransportClient(ClientOptions opts, utils::ugrpc::Certificate pair,
                                 std::vector<std::shared_ptr<X509>> expected)
    : opts_(std::move(opts)),
      pk_(pair.PrivateKey),
      tls_cert_(std::move(pair)),
      expected_host_certs_(std::move(expected)),
      log_(slog::Default()) {}

errors::Result<std::shared_ptr<TransportClient>> NewTransportClient(ClientOptions opts) {
  auto pair = utils::ugrpc::X509KeyPair(opts.ClientCertificate, opts.ClientPrivateKey);
  if (!pair) return errors::Fail(pair.error());
  if (EVP_PKEY_get_base_id(pair->PrivateKey.get()) != EVP_PKEY_RSA) {
    const std::string kind = keyutil::Key::Share(pair->PrivateKey.get()).TypeName();
    return errors::Fail(errors::Errorf(
        "the client key is %s, not RSA: it cannot open the broker's session key", kind));
  }
  std::vector<std::shared_ptr<X509>> expected;
  for (const auto& pem : opts.TrustedServerCA) {
    auto cert = utils::ugrpc::UnmarshalX509Certificate(pem);
    if (!cert) return errors::Fail(cert.error());
    expected.push_back(std::move(*cert));
  }
  return std::make_shared<TransportClient>(std::move(opts), std::move(*pair), std::move(expected));
}

std::unique_ptr<utils::ugrpc::ClientConn> TransportClient::conn() const {
  auto creds = utils::ugrpc::NewProxyTLSAuthenticator(expected_host_certs_, tls_cert_);
  return std::make_unique<utils::ugrpc::ClientConn>(
      opts_.Destination,
      std::vector<utils::ugrpc::DialOption>{utils::ugrpc::WithTransportCredentials(creds),
                                            utils::ugrpc::UserAgent(kUserAgentName),
                                            utils::ugrpc::DefaultKeepAliveParams()});
}

std::string TransportClient::SessionID() const {
  std::lock_guard lk(mu_);
  return session_id_;
}

errors::Result<RemoteSession> TransportClient::CreateSession(const ctx::Context& c,
                                                             bool password_login) {
  auto cc = conn();
  svc::tunnel::CreateSessionRequest req;
  req.set_passwordlogin(password_login);
  auto resp = svc::tunnel::RDPTunnelClient(*cc).CreateSession(c, req);
  cc->Close();
  if (!resp) return errors::Fail(resp.error());

  RemoteSession session;
  session.SessionID = resp->sessionid();
  session.Domain = resp->domain();
  {
    std::lock_guard lk(mu_);
    session_id_ = session.SessionID;
  }
  const int type = int(resp->type());
  switch (type) {
    case kPasswordEncryptTypeAEAD: {
      auto password = crypto::DecryptWithSessionKey(keyutil::Key::Share(pk_.get()), resp->key(),
                                                    resp->password());
      if (!password) return errors::Fail(password.error());
      session.Password = std::move(*password);
      break;
    }
    case kPasswordEncryptTypeEmpty:
      if (!password_login) {
        return errors::Fail(
            errors::Errorf("CreateSession: Password encryption: Empty encryption type: %d", type));
      }
      break;
    default:
      return errors::Fail(
          errors::Errorf("CreateSession: Password encryption: Unknown encryption type: %d", type));
  }
  return session;
}

errors::Result<RemoteServerCertFingerprint> TransportClient::GetRemoteServerCert(
    const ctx::Context& c) {
  // Making the connection object cannot fail; dialling happens in the call,
  // whose failure is logged below.
  auto cc = conn();
  auto resp = svc::tunnel::RDPTunnelClient(*cc).GetRDPServerCert(c, {});
  cc->Close();
  if (!resp) {
    log_.Error("Error in GetRemoteServerCert", logfields::Error(resp.error()));
    return errors::Fail(resp.error());
  }
  return RemoteServerCertFingerprint{resp->fingerprint()};
}

errors::Status TransportClient::ProxyRDP(const std::shared_ptr<stream::ReadWriteCloser>& conn) {
  auto cc = this->conn();
  // No deadline: the session lasts as long as the viewer keeps it.
  auto s = svc::tunnel::RDPTunnelClient(*cc).TransportRDP(ctx::Background());
  if (!s) return errors::Fail(s.error());
  auto tunnel = std::make_shared<RDPProxyTunnel>(SessionID(), std::move(*s));
  RelayTasks tasks;
  auto result = transport(conn, tunnel, tasks, log_);
  // The broker ends the stream once it has read the half-close; one that
  // does not is cut off, and the direction still running ends with it.
  if (!tasks.WaitFor(kStreamEndGrace)) tunnel->Cancel();
  (void)conn->Close();
  tasks.Join();
  tunnel.reset();  // the stream goes before its connection
  cc->Close();
  return result;
}

}  // namespace local::clientproxy
