// The two-way relay between the viewer's connection and a far side.
#include <algorithm>
#include <system_error>
#include <vector>

#include "conc/chan.h"
#include "conc/thread.h"
#include "local/clientproxy/clientproxy.h"
#include "local/gwclient/gwclient.h"
#include "logfields/logfields.h"
#include "utils/utils.h"

namespace local::clientproxy {

namespace {

// A far side that ends its stream while being shut down says so in these
// words; that end is not worth an error record of its own.
constexpr std::string_view kTransportClosing = "transport is closing";

using Results = conc::Chan<errors::Error>;

// Far side to viewer: blocks are written as they come, those that wait
// together; empty ones are skipped. Where the far side offers blocks on its
// receiving thread they go from there straight to the viewer's socket as
// far as it takes them without waiting, and only the rest (or a failure,
// reported here) comes through Recv.
errors::Error FarToViewerLoop(stream::ReadWriteCloser& conn, ProxyTunnel& tunnel,
                              const slog::Logger& log) {
  for (;;) {
    auto block = tunnel.Recv();
    if (!block) {
      if (utils::IsClosedConnError(block.error())) return {};
      if (block.error().Message().find(kTransportClosing) == std::string::npos) {
        log.Error("failed to recv from destination", logfields::Error(block.error()));
      }
      return block.error();
    }
    // What has come meanwhile goes with it in one write: one system call
    // (and one wake of the viewer) for many blocks when the viewer falls
    // behind.
    while (block->size() < kRelayReadSize) {
      auto more = tunnel.TryRecv();
      if (!more) break;
      block->append(*more);
    }
    if (block->empty()) continue;
    auto w = conn.Write(*block);
    if (w.err) {
      log.Error("failed to write to connection", logfields::Error(w.err));
      return w.err;
    }
  }
}

errors::Error FarToViewer(const std::shared_ptr<stream::ReadWriteCloser>& conn, ProxyTunnel& tunnel,
                          const slog::Logger& log) {
  auto* direct = dynamic_cast<stream::TryWriter*>(conn.get());
  if (direct == nullptr) return FarToViewerLoop(*conn, tunnel, log);
  tunnel.OfferBlocks([conn, direct](std::string& block) {
    if (block.empty()) return true;
    auto w = direct->TryWrite(block);
    if (!w.err && w.n == block.size()) return true;
    block.erase(0, w.n);
    return false;
  });
  errors::Error err = FarToViewerLoop(*conn, tunnel, log);
  tunnel.OfferBlocks({});
  return err;
}

// Viewer to far side: what one read brings (up to kRelayReadSize) is sent
// as blocks of at most kRelayBufferSize, one after the other, so a busy
// viewer costs one system call for many blocks in flight.
errors::Error ViewerToFar(stream::ReadWriteCloser& conn, ProxyTunnel& tunnel, std::mutex& send_mu,
                          const slog::Logger& log) {
  std::vector<char> buf(kRelayReadSize);
  for (;;) {
    auto r = conn.Read(buf);
    if (r.err) {
      // Bytes that came with the error are dropped with the connection.
      if (utils::IsClosedConnError(r.err)) return {};
      log.Error("failed to read from connection", logfields::Error(r.err));
      return r.err;
    }
    errors::Status sent;
    {
      std::lock_guard lk(send_mu);
      for (size_t off = 0; off < r.n && sent; off += kRelayBufferSize) {
        sent =
            tunnel.Send(std::string_view(buf.data() + off, std::min(kRelayBufferSize, r.n - off)));
      }
    }
    if (!sent) {
      if (utils::IsClosedConnError(sent.error())) return {};
      log.Error("failed to send to client", logfields::Error(sent.error()));
      return sent.error();
    }
  }
}

class GatewayStream final : public ProxyTunnel {
 public:
  explicit GatewayStream(gwclient::GatewayClient& gw) : gw_(gw) {}
  errors::Status CloseSend() override { return gw_.CloseSend(); }
  errors::Result<std::string> Recv() override { return gw_.Recv(); }
  errors::Status Send(std::string_view data) override { return gw_.Send(std::string(data)); }

 private:
  gwclient::GatewayClient& gw_;
};

}  // namespace

void RelayTasks::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

errors::Status transport(const std::shared_ptr<stream::ReadWriteCloser>& conn,
                         const std::shared_ptr<ProxyTunnel>& tunnel, RelayTasks& tasks,
                         const slog::Logger& log) {
  // Room for both results: neither task waits for a reader.
  auto results = std::make_shared<Results>(2);
  if (auto* b = dynamic_cast<BufferSizeSetter*>(conn.get())) {
    if (auto s = b->SetReadBuffer(kSocketBufferSize); !s) return s;
    if (auto s = b->SetWriteBuffer(kSocketBufferSize); !s) return s;
  }
  if (auto* k = dynamic_cast<KeepAliveSetter*>(conn.get())) {
    if (auto s = k->SetKeepAlive(true); !s) return s;
  }
  // Held around every Send and the half-close, so CloseSend never runs
  // beside a Send on the same stream.
  auto send_mu = std::make_shared<std::mutex>();
  auto start = [&](std::function<errors::Error()> loop) -> errors::Status {
    std::lock_guard lk(tasks.mu_);
    tasks.running_->Add(1);
    auto t = conc::StartThread([conn, results, running = tasks.running_, loop = std::move(loop)] {
      // Posted before the close: the other task, woken by the close,
      // must not get its result in first.
      results->TrySend(loop());
      (void)conn->Close();
      running->Done();
    });
    if (!t) {
      tasks.running_->Done();
      return errors::Fail(errors::Errorf("cannot start a relay task: %w", t.error()));
    }
    tasks.threads_.push_back(std::move(*t));
    return {};
  };
  if (auto s = start([conn, tunnel, log] { return FarToViewer(conn, *tunnel, log); }); !s) {
    return s;
  }
  if (auto s = start(
          [conn, tunnel, send_mu, log] { return ViewerToFar(*conn, *tunnel, *send_mu, log); });
      !s) {
    // The far-side task ends with the stream, which this half-close ends.
    (void)conn->Close();
    std::lock_guard lk(*send_mu);
    (void)tunnel->CloseSend();
    return s;
  }
  log.Debug("RDP transport running both ways");

  errors::Error first = results->Recv().value_or(errors::Error());
  if (first) log.Error("client.transport failed", logfields::Error(first));
  log.Debug("RDP transport done");
  {
    std::lock_guard lk(*send_mu);
    (void)tunnel->CloseSend();
  }
  if (first) return errors::Fail(first);
  return {};
}

std::shared_ptr<ProxyTunnel> GatewayTunnel(gwclient::GatewayClient& gw) {
  return std::make_shared<GatewayStream>(gw);
}

}  // namespace local::clientproxy
