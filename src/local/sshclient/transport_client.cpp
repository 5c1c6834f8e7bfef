#include "local/sshclient/transport_client.h"

#include <utility>

#include "local/sshclient/addressed_stream.h"
#include "local/sshclient/dial.h"
#include "logfields/logfields.h"

namespace local::sshclient {

namespace {

std::shared_ptr<conc::Event> firedEvent() {
  auto e = std::make_shared<conc::Event>();
  e->Fire();
  return e;
}

}  // namespace

InProcessClientWithTransport::InProcessClientWithTransport(std::unique_ptr<InProcessClient> inner,
                                                           std::shared_ptr<Transport> transport)
    : inner_(std::move(inner)),
      transport_(std::move(transport)),
      done_(std::make_shared<conc::Event>()) {
  // Whichever end finishes last sees both fired: a callback runs after its
  // own signal has fired.
  auto a = inner_->Done(), b = transport_->Done();
  auto both = [done = done_, a, b] {
    if (a->Fired() && b->Fired()) done->Fire();
  };
  inner_done_ = a->AsContext().OnDone(both);
  transport_done_ = b->AsContext().OnDone(both);
}

InProcessClientWithTransport::~InProcessClientWithTransport() {
  (void)Close();
  inner_done_.Reset();
  transport_done_.Reset();
}

errors::Status InProcessClientWithTransport::Close() {
  auto a = inner_->Close();
  auto b = transport_->Close();
  std::vector<errors::Error> errs;
  if (!a) errs.push_back(a.error());
  if (!b) errs.push_back(b.error());
  if (errs.empty()) return {};
  return errors::Fail(errors::Join(errs));
}

errors::Result<std::shared_ptr<ssh::Client>> InProcessClientWithTransport::Connect(
    const ctx::Context& c) {
  if (auto s = transport_->Connect(c); !s) return errors::Fail(s.error());
  return inner_->Connect(c);
}

errors::Result<RawConnection> InProcessClientWithTransport::ConnectRaw(const ctx::Context& c) {
  if (auto s = transport_->Connect(c); !s) return errors::Fail(s.error());
  return inner_->ConnectRaw(c);
}

errors::Result<std::unique_ptr<InProcessClientWithTransport>> NewInProcessClientWithTransport(
    const ctx::Context&, std::string target, std::unique_ptr<sshutils::conf::Host> block,
    std::shared_ptr<Transport> transport, bool proxy_mode, ssh::HostKeyCallbackFunc host_key,
    sshutils::BannerCallback banner) {
  auto cb = DefaultCallbacks();
  if (!cb) return errors::Fail(cb.error());
  // The stream exists before the transport connects; its local address is
  // what the handshake will report as the server's for this transport.
  std::shared_ptr<ssh::Stream> conn = transport->Conn();
  std::weak_ptr<Transport> weak = transport;
  cb->AllowSkipHostKeyVerificationCallback =
      [target, conn, weak](const std::string& hostname,
                           const std::string& host_addr) -> errors::Result<bool> {
    auto t = weak.lock();
    if (!t) return false;
    // A stream without addresses reports none at either end.
    const auto* addressed = dynamic_cast<const AddressedStream*>(conn.get());
    const std::string local = addressed ? addressed->LocalAddr().String() : "";
    if (hostname != target || host_addr != local || !t->HostVerified()) {
      return false;
    }
    slog::Default().Debug("Skipping host key verification", slog::String("hostname", hostname),
                          slog::String("hostAddr", host_addr));
    return true;
  };
  cb->HostKeyCallback = std::move(host_key);
  cb->BannerCallback = std::move(banner);
  auto inner = NewInProcessClientWithCallbacks(std::move(target), std::move(block), std::move(conn),
                                               proxy_mode, std::move(*cb));
  if (!inner) return errors::Fail(inner.error());
  (*inner)->ChannelWindow = transport->ChannelWindow();
  return std::make_unique<InProcessClientWithTransport>(std::move(*inner), std::move(transport));
}

std::shared_ptr<const sshutils::AuthProvider> NoOpClient::AuthProvider() const {
  l.Info("NoOpClient AuthProvider called");
  return nullptr;
}

errors::Status NoOpClient::Close() {
  l.Info("NoOpClient Close called");
  return {};
}

errors::Result<std::shared_ptr<ssh::Client>> NoOpClient::Connect(const ctx::Context&) {
  l.Info("NoOpClient Connect called");
  return std::shared_ptr<ssh::Client>();
}

errors::Result<RawConnection> NoOpClient::ConnectRaw(const ctx::Context&) {
  l.Info("NoOpClient ConnectRaw called");
  return RawConnection{};
}

errors::Result<std::shared_ptr<ssh::Client>> NoOpClient::ConnectWith(const ctx::Context&,
                                                                     RawConnection) {
  l.Info("NoOpClient ConnectWith called");
  return std::shared_ptr<ssh::Client>();
}

std::shared_ptr<const conc::Event> NoOpClient::Done() const {
  l.Info("NoOpClient Done called");
  return firedEvent();
}

errors::Error NoOpClient::Err() const {
  l.Info("NoOpClient Err called");
  return {};
}

errors::Result<AgentSigners> NoOpClient::GetSSHAgentSigners(const ctx::Context&) {
  l.Info("NoOpClient GetSSHAgentSigners called");
  return AgentSigners{};
}

std::string NoOpClient::GetTarget() const {
  l.Info("NoOpClient GetTarget called");
  return "";
}

std::string NoOpClient::GetUser() const {
  l.Info("NoOpClient GetUser called");
  return "";
}

bool NoOpClient::IsForwardAgentEnabled() const {
  l.Info("NoOpClient IsForwardAgentEnabled called");
  return false;
}

bool NoOpClient::IsForwardClientTrustEnabled() const {
  l.Info("NoOpClient IsForwardClientTrustEnabled called");
  return false;
}

bool NoOpClient::IsServiceAuthEnabled() const {
  l.Info("NoOpClient IsServiceAuthEnabled called");
  return false;
}

std::chrono::seconds NoOpClient::ServerAliveInterval() const {
  l.Info("NoOpClient ServerAliveInterval called");
  return std::chrono::seconds(0);
}

int NoOpClient::ServerAliveCountMax() const {
  l.Info("NoOpClient ServerAliveCountMax called");
  return kDefaultServerAliveCountMax;
}

std::unique_ptr<NoOpClient> NewNoOpClient(slog::Logger l) {
  return std::make_unique<NoOpClient>(std::move(l));
}

}  // namespace local::sshclient
