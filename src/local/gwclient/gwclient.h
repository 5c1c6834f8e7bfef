// The client of an access gateway: one mutually authenticated TLS RPC
// connection to one gateway (pinned: the gateway must show exactly one
// certificate, byte for byte one of the hop's), carrying one stream. On the
// SSH stream the in-process SSH client's bytes travel as data messages, and
// banners the gateway sends go to a callback; as a byte stream, Read hands
// out one message's payload at a time and Write sends one message per call.
// On the RDP stream a handshake comes first (credentials the gateway asks
// for, the certificate the viewer is to expect); after it Send and Recv
// carry the viewer's bytes, and Recv answers the gateway's questions about
// the target's certificate itself: every readable one is trusted, since
// the pinned gateway is trusted to reach the right target.
//
// GatewayTransport wraps a client into the transport the SSH client over a
// transport runs on: an in-memory pipe whose far end a Connector copies to
// and from the gateway, optionally with the local forward through the SSH
// hops that reach the gateway.
//
// Threads: one reader (Read/Recv) and one writer (Write/Send) at a time;
// Close from any thread. A transport's Close joins every thread it started.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "keyutil/keyutil.h"
#include "local/portforward/portforward.h"
#include "local/sshclient/client.h"
#include "slog/slog.h"
#include "utils/ugrpc/client.h"
#include "utils/ugrpc/tls.h"

namespace local::gwclient {

// The hop's gateway mode.
using GatewayMode = std::string;

struct Callbacks {
  // Shows a banner the gateway sends on an SSH stream; may be empty.
  std::function<errors::Status(const std::string& banner)> Banner;
};

const errors::Error& ErrAlreadyConnected();  // "Gateway client: already connected"
const errors::Error& ErrAlreadyClosed();     // "Gateway client: already closed"
const errors::Error& ErrNoUsernameProvided();
const errors::Error& ErrMessageReceiveFailed();
const errors::Error& ErrUserHasNoADIdentities();
const errors::Error& ErrNoGatewayVaultedRDPPasswordSupport();
const errors::Error& ErrNoGatewayVaultedSSHPasswordSupport();

// What the RDP handshake settled. The credentials are those already sent to
// the gateway (empty when it asked for none); the viewer is to expect
// PublicCert.
struct RDPHandshakeResult {
  std::string Username;
  std::string Password;
  bool PromptedCreds = false;
  keyutil::Certificate PublicCert;
};

// The stream a connect leaves behind: payloads of data messages.
class StreamClient {
 public:
  virtual ~StreamClient() = default;
  virtual errors::Status CloseSend() = 0;
  virtual errors::Result<std::string> Recv() = 0;
  // The next data message's payload when it has come already, without
  // waiting; none otherwise (the end, failures and whatever comes before
  // the next data are Recv's to tell).
  virtual std::optional<std::string> TryRecv() { return std::nullopt; }
  virtual errors::Status Send(const std::string& data) = 0;
  // Ends the call (a blocked Recv returns).
  virtual void Cancel() = 0;
};

class GatewayClient {
 public:
  virtual ~GatewayClient() = default;
  virtual errors::Status Close() = 0;
  virtual errors::Status CloseSend() = 0;
  virtual errors::Status ConnectSSH(const ctx::Context& c, const std::string& encrypted_hops,
                                    bool vaulted_password_login) = 0;
  // Opens the RDP stream and runs its handshake: the gateway may ask for
  // Active Directory credentials (asked of the user through the process's
  // Activities) and ends with the certificate the viewer is to expect.
  // Within a time limit (60 s), the user's answers included.
  virtual errors::Result<RDPHandshakeResult> ConnectRDP(const ctx::Context& c,
                                                        const std::string& encrypted_hops,
                                                        bool vaulted_password_login) = 0;
  virtual std::string Destination() const = 0;
  virtual errors::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Gives write what the gateway sends next, in place: the rest of the
  // message Read was taking, else the next message's data (waiting for it),
  // and after it the messages that have come already, up to kGatherBytes
  // in all, in their order. A failure to receive is Read's; otherwise the
  // result is write's. For the copy loop: a busy stream's messages go on
  // in few large writes, none of them copied once more on its way.
  using GatheredWrite = std::function<errors::Status(std::span<const ssh::ByteView>)>;
  virtual errors::Status WriteNextTo(const GatheredWrite& write) = 0;
  virtual errors::Result<std::string> Recv() = 0;
  virtual errors::Status Send(const std::string& data) = 0;
  virtual errors::Result<size_t> Write(std::string_view data) = 0;
};

// The pin check on the certificates a gateway presented (DER).
errors::Status CheckPinned(const std::vector<std::string>& raw_certs,
                           const std::vector<std::shared_ptr<X509>>& pinned);

// A client for the gateway at destination ("host:port"): TLS 1.3 at least,
// the broker credential's certificate and key presented, the pin check
// inside the handshake. Fails only when the key pair cannot be read. Opens
// nothing.
errors::Result<std::unique_ptr<GatewayClient>> New(slog::Logger l, std::string destination,
                                                   std::vector<std::shared_ptr<X509>> pinned,
                                                   const std::string& cert_pem,
                                                   const std::string& key_pem, GatewayMode mode,
                                                   Callbacks callbacks);
// A client with ready TLS settings.
std::unique_ptr<GatewayClient> NewWithTLSConfig(slog::Logger l, std::string destination,
                                                GatewayMode mode, utils::ugrpc::Config tls,
                                                Callbacks callbacks, int64_t protocol_version);

// The transport of an SSH connection over a gateway client. No I/O; owns
// client and forward.
std::shared_ptr<sshclient::Transport> NewGatewayTransport(
    std::unique_ptr<GatewayClient> client, std::string encrypted_hops,
    std::unique_ptr<portforward::Service> forward,
    const std::optional<client::sdk::UserAccessMethod>& method);

// The receive window of SSH channels through the gateway. What is on its
// way from the target also sits in the gateway's and this client's stream
// buffers (up to a mebibyte queued on each side, beside the HTTP/2
// windows): with the connection's default of 2 MiB the target waits for
// room that is only in transit, each wait drains the path, and every hop
// then wakes for less data. 4 MiB cut the CPU per byte of both ends by a
// tenth. Much more backs the stream up against the RPC's own flow control
// (with 16 MiB a 1 GB transfer ran at a third of the speed).
inline constexpr uint32_t kGatewayChannelWindow = 4 * 1024 * 1024;

// The copy loop's buffer towards the gateway: one data message per chunk read.
inline constexpr size_t kConnectorBuffer = 32768;
// What the pipe holds of the SSH side's writes for the copy loop. Without
// it each write waits for the loop to take all of it, and a channel's
// 32 KiB of data, which its packet's header and MAC make a little more than
// a chunk, left as a full message and one of some fifty bytes: twice the
// messages, each costing the gateway and the target a send and a wake-up,
// with the SSH side idle meanwhile. With it the chunks run on across
// packets, and the SSH side seals the next packet while the loop sends.
// Uploads through the test gateway went from a third of the straight rate
// to about 0.7 of it, with some 40% less CPU per byte at both ends.
inline constexpr size_t kSSHSideBuffer = 128 * 1024;
// The most the copy loop gives the pipe towards the SSH side in one write,
// beyond the first message: about what the SSH side's reader takes at once.
inline constexpr size_t kGatherBytes = 256 * 1024;

}  // namespace local::gwclient
