// The gateway client common to both stream kinds: TLS settings with the pin
// check, the connection, the capability query, the message operations and
// the byte-stream view.
#include <grpcpp/grpcpp.h>

#include <cstring>

#include "gateway.grpc.pb.h"
#include "local/gwclient/internal.h"
#include "rpcstatus/rpcstatus.h"

namespace local::gwclient {

// Builds a gateway client from a key pair and pinned certificates, opens its connection, and
// offers the stream both as whole messages and as bytes. New prepares the TLS settings for
// NewWithTLSConfig; connectCommon then creates the connection and, for vaulted logins, asks for
// the gateway's capabilities. Send, Recv and CloseSend forward to the stream held at that moment,
// while Read and WriteNextTo share one buffer, which fillReadBuffer refills through Recv. mu_
// guards the stream, the connection and the cancel function; Close sets closed_ first, so stream()
// returns null from then on.
VDK_DEFINE_SENTINEL(ErrAlreadyConnected, "Gateway client: already connected")
VDK_DEFINE_SENTINEL(ErrAlreadyClosed, "Gateway client: already closed")
VDK_DEFINE_SENTINEL(ErrNoUsernameProvided, "no username provided for rdp target")
VDK_DEFINE_SENTINEL(ErrMessageReceiveFailed, "failed receiving messages from the gateway")
VDK_DEFINE_SENTINEL(ErrUserHasNoADIdentities,
                    "Your user is not assigned any valid Active Directory identities for this "
                    "server in YBX")
VDK_DEFINE_SENTINEL(ErrNoGatewayVaultedRDPPasswordSupport,
                    "This connection requires a gateway, but the selected gateway does not "
                    "support vaulted RDP password logins. Please contact your Vemo Corvalis "
                    "administrator for support in upgrading the Vemo Corvalis gateway software.")
VDK_DEFINE_SENTINEL(ErrNoGatewayVaultedSSHPasswordSupport,
                    "This connection requires a gateway, but the selected gateway does not "
                    "support vaulted SSH password logins. Please contact your Vemo Corvalis "
                    "administrator for support in upgrading the Vemo Corvalis gateway software.")

errors::Status CheckPinned(const std::vector<std::string>& raw_certs,
                           const std::vector<std::shared_ptr<X509>>& pinned) {
  // The count comes before any comparison: a gateway that adds an intermediate to its pinned
  // certificate sends two entries and is refused. An empty list fails here too, which keeps
  // raw_certs[0] below valid.
  if (raw_certs.size() != 1) {
    return errors::Fail(
        errors::Errorf("expected a single host certificate, received %d", raw_certs.size()));
  }
  for (const auto& p : pinned) {
    // The whole DER encoding must be equal, so a renewed certificate does not match even with the
    // same key. Null pins are skipped, and with no pins at all the check fails.
    if (p && utils::ugrpc::DER(p.get()) == raw_certs[0]) return {};
  }
  return errors::Fail(errors::New("No matching HostCertificate found"));
}

errors::Result<std::unique_ptr<GatewayClient>> New(slog::Logger l, std::string destination,
                                                   std::vector<std::shared_ptr<X509>> pinned,
                                                   const std::string& cert_pem,
                                                   const std::string& key_pem, GatewayMode mode,
                                                   Callbacks callbacks) {
  auto pair = utils::ugrpc::X509KeyPair(cert_pem, key_pem);
  if (!pair) return errors::Fail(pair.error());
  utils::ugrpc::Config tls;
  tls.Certificates.push_back(std::move(*pair));
  tls.MinVersion = utils::ugrpc::kVersionTLS13;
  // Trust rests on the pin alone: no chain, validity or name is looked at.
  tls.InsecureSkipVerify = true;
  // The callback owns the pins, because it runs in a handshake that starts after New has returned.
  tls.VerifyPeerCertificate = [pinned = std::move(pinned)](const std::vector<std::string>& raw) {
    return CheckPinned(raw, pinned);
  };
  return NewWithTLSConfig(std::move(l), std::move(destination), std::move(mode), std::move(tls),
                          std::move(callbacks), kProtocolVersion);
}

std::unique_ptr<GatewayClient> NewWithTLSConfig(slog::Logger l, std::string destination,
                                                GatewayMode mode, utils::ugrpc::Config tls,
                                                Callbacks callbacks, int64_t protocol_version) {
  return std::make_unique<Client>(std::move(l), std::move(destination), std::move(mode),
                                  std::move(tls), std::move(callbacks), protocol_version);
}

Client::Client(slog::Logger l, std::string destination, GatewayMode mode, utils::ugrpc::Config tls,
               Callbacks callbacks, int64_t protocol_version)
    : l_(std::move(l)),
      destination_(std::move(destination)),
      mode_(std::move(mode)),
      tls_(std::move(tls)),
      callbacks_(std::move(callbacks)),
      protocol_version_(protocol_version) {}

// A client dropped without Close still ends its stream and connection; after an explicit Close
// this call returns at once.
Client::~Client() { (void)Close(); }

// Leaves conn_ and conn_ctx_ ready for a stream to be opened on, without setting stream_ itself.
// vaulted_err is both the error for a missing capability and the key that selects which flag is
// read.
errors::Status Client::connectCommon(const ctx::Context& c, bool vaulted,
                                     const errors::Error& vaulted_err) {
  if (closed_) return errors::Fail(ErrAlreadyClosed());
  std::lock_guard lk(mu_);
  if (stream_ || connecting_) return errors::Fail(ErrAlreadyConnected());
  // A connect that failed after this point left its cancel function behind; a retry ends that
  // older context before replacing it.
  if (cancel_) cancel_();
  std::tie(conn_ctx_, cancel_) = ctx::WithCancel(c);
  conn_ = std::make_unique<utils::ugrpc::ClientConn>(
      destination_, std::vector<utils::ugrpc::DialOption>{utils::ugrpc::WithTransportCredentials(
                        utils::ugrpc::NewTLSWithALPNDisabled(&tls_))});
  if (!vaulted) return {};
  auto caps = utils::ugrpc::Unary<::gateway::GatewayCapabilitiesResponse>(
      *conn_, conn_ctx_,
      [](auto& ch, grpc::ClientContext* rpc, ::gateway::GatewayCapabilitiesResponse* resp) {
        return ::gateway::GatewayMetadataService::NewStub(ch)->Capabilities(
            rpc, ::gateway::GatewayCapabilitiesRequest{}, resp);
      });
  if (!caps) {
    // A gateway without the capability service answers Unimplemented, which counts the same as a
    // false flag. Other failures, such as a refused connection, go back unchanged.
    if (rpcstatus::CodeOf(caps.error()) == rpcstatus::Code::kUnimplemented) {
      return errors::Fail(vaulted_err);
    }
    return errors::Fail(caps.error());
  }
  // The choice goes by the address of the error, not its text: a caller must pass the very object
  // the accessor returns, since a copy of the SSH error would select the RDP flag.
  const bool ok = &vaulted_err == &ErrNoGatewayVaultedSSHPasswordSupport()
                      ? caps->vaultedpasswordssh()
                      : caps->vaultedpasswordrdp();
  if (!ok) return errors::Fail(vaulted_err);
  return {};
}

void Client::cancelConnection() {
  ctx::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    // Copied out and called without mu_, so that whatever the cancellation sets off can take the
    // lock.
    cancel = cancel_;
  }
  if (cancel) cancel();
}

// Hands out a shared pointer, so a caller blocked in Recv keeps the stream alive while Close runs
// on another thread. Null stands for both "never connected" and "closed".
std::shared_ptr<StreamClient> Client::stream() const {
  if (closed_) return nullptr;
  std::lock_guard lk(mu_);
  return stream_;
}

errors::Status Client::Send(const std::string& data) {
  auto s = stream();
  if (!s) return errors::Fail(errors::New("Gateway client: Send called but not connected!"));
  return s->Send(data);
}

errors::Result<std::string> Client::Recv() {
  auto s = stream();
  if (!s) return errors::Fail(errors::New("Gateway client: Recv called but not connected!"));
  return s->Recv();
}

errors::Status Client::CloseSend() {
  auto s = stream();
  if (!s) return errors::Fail(errors::New("Gateway client: CloseSend called but not connected!"));
  return s->CloseSend();
}

errors::Status Client::fillReadBuffer() {
  if (read_off_ < read_buf_.size()) return {};
  read_buf_.clear();
  read_off_ = 0;
  // Messages without payload are passed over, so on success at least one unread byte is in the
  // buffer and an empty message does not show up as a read of zero bytes.
  while (read_buf_.empty()) {
    auto m = Recv();
    if (!m) return errors::Fail(errors::Errorf("Error reading from gateway client: %w", m.error()));
    read_buf_ = std::move(*m);
  }
  return {};
}

errors::Result<size_t> Client::Read(std::span<uint8_t> buf) {
  if (auto s = fillReadBuffer(); !s) return errors::Fail(s.error());
  // A read stays within one message: 25 bytes read through a 10-byte buf come as 10, 10 and 5, and
  // the next message is fetched only by the fourth call.
  const size_t n = std::min(buf.size(), read_buf_.size() - read_off_);
  std::memcpy(buf.data(), read_buf_.data() + read_off_, n);
  read_off_ += n;
  return n;
}

errors::Status Client::WriteNextTo(const GatheredWrite& write) {
  if (auto s = fillReadBuffer(); !s) return s;
  auto as_view = [](const std::string& m, size_t from) {
    return ssh::ByteView(reinterpret_cast<const uint8_t*>(m.data()) + from, m.size() - from);
  };
  gathered_.clear();
  views_.clear();
  if (auto s = stream()) {
    size_t total = read_buf_.size() - read_off_;
    // The limit is tested before each message is taken, so the total can pass kGatherBytes by less
    // than the last message. Two messages of 128 KiB reach the 256 KiB exactly and end the loop.
    while (total < kGatherBytes) {
      auto m = s->TryRecv();
      if (!m) break;
      if (m->empty()) continue;
      total += m->size();
      gathered_.push_back(std::move(*m));
    }
  }
  // The views are taken once the gathering is done: moving a short
  // string within the vector moves its bytes.
  views_.push_back(as_view(read_buf_, read_off_));
  for (const std::string& m : gathered_) views_.push_back(as_view(m, 0));
  // Only the offset moves; read_buf_ must keep its bytes, since the views point into them during
  // write. The data counts as consumed even when write fails, and a later call does not offer it
  // again.
  read_off_ = read_buf_.size();
  auto st = write(views_);
  gathered_.clear();
  views_.clear();
  return st;
}

errors::Result<size_t> Client::Write(std::string_view data) {
  l_.Debug("gateway write", slog::Int64("bytes", int64_t(data.size())));
  if (auto s = Send(std::string(data)); !s) {
    return errors::Fail(errors::Errorf("Error sending to gateway: %w", s.error()));
  }
  return data.size();
}

errors::Status Client::Close() {
  // Lets exactly one caller through. A second Close reports success at once, possibly while the
  // first is still at work.
  if (closed_.exchange(true)) return {};
  l_.Debug("Closing gateway client....");
  std::shared_ptr<StreamClient> s;
  std::unique_ptr<utils::ugrpc::ClientConn> conn;
  ctx::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    s = stream_;
    conn = std::move(conn_);
    cancel = cancel_;
  }
  errors::Error send_err;
  if (s) {
    // The half-close goes before Cancel, which ends the call. Its error is kept rather than
    // returned here, so the stream, the connection and the context are still ended.
    if (auto st = s->CloseSend(); !st) send_err = st.error();
    s->Cancel();
  }
  if (conn) conn->Close();
  if (cancel) cancel();
  // Closing our connection object reports nothing: the half-close is the
  // one step that can fail.
  if (!send_err.IsNil()) return errors::Fail(send_err);
  return {};
}

}  // namespace local::gwclient
