// The loopback RDP proxy: the RDP viewer connects to a TCP port on
// 127.0.0.1 that the launcher opened, and the proxy relays that one
// connection's bytes both ways over a far side: a broker's TransportRDP
// stream (kind 0, through a TransportClient) or the RDP stream of a gateway
// client that is already connected (kind 1).
//
// Only a connection whose peer socket belongs to this process's user is
// taken: a desktop that is logged on already must not go to another local
// user who connects first. Other connections are closed with a warning and
// the wait goes on.
//
// Ownership and threads: the launcher owns the listener and the proxy and
// runs ServeOnce on one task. The proxy owns every task it starts (the
// accept task, the relay's two tasks) and joins them when it is destroyed;
// the accept task ends when the listener is closed (CloseListener, or the
// launcher's own Close), and a kind-1 relay's far-side task when the
// gateway client is closed, so the launcher closes both first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conc/waitgroup.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/clientproxy/transport_client.h"
#include "slog/slog.h"
#include "stream/fdconn.h"
#include "stream/stream.h"

namespace local::gwclient {
class GatewayClient;
}

namespace local::clientproxy {

namespace detail {
struct AcceptQueue;
}

enum class ProxyType : int {
  kRDPTunnel = 0,  // the broker's tunnel
  kGateway = 1,    // a gateway's RDP stream
};

// How long ServeOnce waits for the viewer's connection.
inline constexpr std::chrono::seconds kAcceptWait{30};
// The largest block the relay sends the far side.
inline constexpr size_t kRelayBufferSize = 4096;
// What the relay reads from the viewer at once, reused for every read and
// sent as blocks of at most kRelayBufferSize.
inline constexpr size_t kRelayReadSize = 64 * 1024;
// Socket receive and send buffers asked for on the viewer's connection.
inline constexpr int kSocketBufferSize = 32000;

const errors::Error& ErrNotListening();   // "ClientProxy is not yet listening"
const errors::Error& ErrAcceptTimeout();  // "Timed out waiting for proxy conn"

// The far side of a relay.
class ProxyTunnel {
 public:
  virtual ~ProxyTunnel() = default;
  // No further sends; the far side reads the end of the stream.
  virtual errors::Status CloseSend() = 0;
  // The next block from the far side (possibly empty).
  virtual errors::Result<std::string> Recv() = 0;
  // The next block when one has come already, without waiting; the end and
  // failures are Recv's to tell. Far sides that cannot tell give none (the
  // default).
  virtual std::optional<std::string> TryRecv() { return std::nullopt; }
  // One block to the far side; data is not used after the return.
  virtual errors::Status Send(std::string_view data) = 0;
  // A far side with a thread of its own receiving may offer take the blocks
  // that come while none waits for Recv, on that thread: take returns true
  // when it dealt with the block, false to leave what is left of it for
  // Recv. An empty take ends the offers and returns once no take runs.
  // Others offer nothing (the default).
  virtual void OfferBlocks(std::function<bool(std::string& block)> take) { (void)take; }
};

// Optional abilities of an accepted connection, found at run time.
class BufferSizeSetter {
 public:
  virtual ~BufferSizeSetter() = default;
  virtual errors::Status SetReadBuffer(int bytes) = 0;
  virtual errors::Status SetWriteBuffer(int bytes) = 0;
};
class KeepAliveSetter {
 public:
  virtual ~KeepAliveSetter() = default;
  virtual errors::Status SetKeepAlive(bool on) = 0;
};

// An accepted TCP connection.
class TCPConn : public stream::ReadWriteCloser,
                public stream::TryWriter,
                public BufferSizeSetter,
                public KeepAliveSetter {
 public:
  TCPConn(std::shared_ptr<stream::FdConn> conn, std::string remote)
      : conn_(std::move(conn)), remote_(std::move(remote)) {}
  stream::IOResult Read(std::span<char> buf) override { return conn_->Read(buf); }
  stream::IOResult Write(std::span<const char> buf) override { return conn_->Write(buf); }
  stream::IOResult TryWrite(std::span<const char> buf) override { return conn_->TryWrite(buf); }
  errors::Status Close() override { return conn_->Close(); }
  errors::Status SetReadBuffer(int bytes) override;
  errors::Status SetWriteBuffer(int bytes) override;
  errors::Status SetKeepAlive(bool on) override;
  // "127.0.0.1:PORT" of the peer.
  const std::string& RemoteAddr() const { return remote_; }
  // The owner of the peer socket (peercred::PeerOwner).
  errors::Result<uid_t> PeerUid();

 private:
  errors::Status SetOption(int level, int name, int value, const char* what);
  std::shared_ptr<stream::FdConn> conn_;
  std::string remote_;
};

// A TCP listener on the loopback address. Close from any thread wakes a
// blocked Accept.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. After Close (also one during the wait): "accept
  // tcp ADDR: use of closed network connection" (a closed-connection error).
  virtual errors::Result<std::shared_ptr<TCPConn>> Accept() = 0;
  // Stops listening; idempotent, never fails.
  virtual void Close() = 0;
  virtual std::string Addr() const = 0;
};

struct LocalListener {
  std::shared_ptr<Listener> listener;
  int port = 0;
};

// Listens on 127.0.0.1 at a port the system picks and logs Debug "Client
// listening" with addr. Fails with the listen error.
errors::Result<LocalListener> OpenLocalListener();

// Runs the relay's tasks beyond transport's return: the direction still
// running when the first result came. Join waits for them (the destructor
// too).
class RelayTasks {
 public:
  RelayTasks() = default;
  RelayTasks(const RelayTasks&) = delete;
  RelayTasks& operator=(const RelayTasks&) = delete;
  ~RelayTasks() { Join(); }
  void Join();
  // Waits up to d for the tasks to end by themselves; whether they did.
  bool WaitFor(std::chrono::milliseconds d) { return running_->WaitFor(d); }

 private:
  friend errors::Status transport(const std::shared_ptr<stream::ReadWriteCloser>&,
                                  const std::shared_ptr<ProxyTunnel>&, RelayTasks&,
                                  const slog::Logger&);
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::shared_ptr<conc::WaitGroup> running_ = std::make_shared<conc::WaitGroup>();
};

// The two-way relay between conn and tunnel: socket options first (a
// refusal is returned and nothing relayed), then far side to conn and conn
// to far side until the first of them ends; the far side is then
// half-closed (never during a Send: one lock covers the sending side) and
// the first result returned. The end of either side, or a closed-connection
// error (utils::IsClosedConnError), is success. The tasks go on in tasks
// until the other direction ends; each closes conn when it stops.
errors::Status transport(const std::shared_ptr<stream::ReadWriteCloser>& conn,
                         const std::shared_ptr<ProxyTunnel>& tunnel, RelayTasks& tasks,
                         const slog::Logger& log);

// The kind-1 far side over a gateway client's RDP stream; gw must outlive
// the tunnel.
std::shared_ptr<ProxyTunnel> GatewayTunnel(local::gwclient::GatewayClient& gw);

class ClientProxy {
 public:
  ~ClientProxy();
  ClientProxy(const ClientProxy&) = delete;
  ClientProxy& operator=(const ClientProxy&) = delete;

  ProxyType Type() const { return type_; }

  // Lends the listener to the proxy; returns the proxy for chaining.
  ClientProxy& UseListener(std::shared_ptr<Listener> l);

  // Waits for the viewer's one connection of this user and relays it to
  // its end. Fails with ErrNotListening() without a listener, the accept
  // error (logged "Error handling connection"), ErrAcceptTimeout() after
  // the wait, or c's error when c ends first. Kind 0 returns success
  // whatever the relay's outcome (a failure is logged "error transporting
  // RDP"); kind 1 returns the relay's first result. Serves once: a second
  // call fails with "ClientProxy has served already".
  errors::Status ServeOnce(const ctx::Context& c);

  // Closes the listener, when one is set. Never fails.
  void CloseListener();

  // For tests: the wait for the connection, and how the owner of a
  // connection's peer is found.
  void SetAcceptWait(std::chrono::milliseconds d) { accept_wait_ = d; }
  void SetPeerOwner(std::function<errors::Result<uid_t>(TCPConn&)> f) {
    peer_owner_ = std::move(f);
  }
  void SetLogger(slog::Logger l) { log_ = std::move(l); }

  friend std::unique_ptr<ClientProxy> NewRDPClientProxy(std::shared_ptr<TransportClient> client);
  friend std::unique_ptr<ClientProxy> NewGatewayClientProxy(std::shared_ptr<ProxyTunnel> gateway);

 private:
  ClientProxy(ProxyType type, std::shared_ptr<TransportClient> client,
              std::shared_ptr<ProxyTunnel> gateway);
  void AcceptTask(std::shared_ptr<Listener> l, std::shared_ptr<detail::AcceptQueue> q);
  void handleRDPConnection(const std::shared_ptr<TCPConn>& conn);
  errors::Status handleGatewayConnection(const std::shared_ptr<TCPConn>& conn);

  const ProxyType type_;
  std::shared_ptr<TransportClient> client_;  // kind 0
  std::shared_ptr<ProxyTunnel> gateway_;     // kind 1
  std::shared_ptr<Listener> listener_;
  std::chrono::milliseconds accept_wait_ = kAcceptWait;
  std::function<errors::Result<uid_t>(TCPConn&)> peer_owner_;
  slog::Logger log_;
  bool served_ = false;
  std::thread accept_;
  RelayTasks relay_;
};

// A proxy of kind 0 over client.
std::unique_ptr<ClientProxy> NewRDPClientProxy(std::shared_ptr<TransportClient> client);
// A proxy of kind 1 over a connected gateway's RDP stream (GatewayTunnel).
std::unique_ptr<ClientProxy> NewGatewayClientProxy(std::shared_ptr<ProxyTunnel> gateway);

}  // namespace local::clientproxy
