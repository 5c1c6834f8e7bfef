// The gateway transport: the pipe the SSH client runs on, the connector that
// copies between the pipe and the gateway client, the waiter that closes
// everything once the connector ends, and the forward to the gateway when
// it lies behind SSH hops.
#include <thread>

#include "conc/event.h"
#include "conc/thread.h"
#include "local/gwclient/gwclient.h"
#include "local/gwclient/pipe.h"
#include "logfields/logfields.h"
#include "utils/utils.h"

namespace local::gwclient {

namespace {

// Copies both ways between the pipe end and the gateway client, one
// thread per direction. Either end ends both; Wait joins them.
class Connector {
 public:
  Connector(slog::Logger l, std::shared_ptr<PipeEnd> conn, std::shared_ptr<GatewayClient> client,
            ctx::Context c)
      : l_(std::move(l)), conn_(std::move(conn)), client_(std::move(client)), c_(std::move(c)) {}
  ~Connector() {
    (void)Close();
    (void)Wait();
  }

  // Fails when a loop cannot start; both ends are closed then, so a loop
  // already running ends and Wait joins it.
  errors::Status RunNonBlocking() {
    auto st = conc::StartThreadInto(read_, [this] { finish(0, readLoop()); });
    if (st) st = conc::StartThreadInto(write_, [this] { finish(1, writeLoop()); });
    if (!st) finish(1, st.error());
    return st;
  }

  // Joins both loops; the first error either returned.
  errors::Error Wait() {
    std::lock_guard lk(join_mu_);
    if (read_.joinable()) read_.join();
    if (write_.joinable()) write_.join();
    std::lock_guard el(err_mu_);
    return first_;
  }

  // Closes the pipe end and the gateway client once.
  errors::Status Close() {
    if (closed_.exchange(true)) return {};
    conn_->Close();
    // The client stands for both the reading and the writing side: its
    // Close acts once.
    return client_->Close();
  }

 private:
  errors::Error readLoop() {
    l_.Debug("starting read loop");
    std::vector<uint8_t> buf(kConnectorBuffer);
    for (;;) {
      auto n = conn_->Read(ctx::Background(), buf);
      if (!n) return n.error();
      if (*n == 0) {
        l_.Debug("`out' closed, closing connector");
        return {};
      }
      if (c_.Done()) return c_.Err();
      auto w = client_->Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
      if (!w) return c_.Done() ? c_.Err() : w.error();
    }
  }

  errors::Error writeLoop() {
    l_.Debug("starting write loop");
    // The gateway's messages are handed on in place, those that have come
    // together in one write: each write wakes the SSH side's reader and
    // waits for it to take everything, so one per message would cost a busy
    // stream two thread switches per message.
    for (;;) {
      if (c_.Done()) return c_.Err();
      errors::Error write_err;
      auto r = client_->WriteNextTo([&](std::span<const ssh::ByteView> data) -> errors::Status {
        auto w = conn_->WriteV(ctx::Background(), data);
        if (!w) write_err = w.error();
        return w;
      });
      if (!write_err.IsNil()) return write_err;
      if (!r) return c_.Done() ? c_.Err() : r.error();
    }
  }

  void finish(int, errors::Error err) {
    {
      std::lock_guard el(err_mu_);
      if (first_.IsNil()) first_ = err;
    }
    (void)Close();
  }

  const slog::Logger l_;
  const std::shared_ptr<PipeEnd> conn_;
  const std::shared_ptr<GatewayClient> client_;
  const ctx::Context c_;
  std::atomic<bool> closed_{false};
  std::mutex join_mu_;
  std::thread read_, write_;
  std::mutex err_mu_;
  errors::Error first_;
};

class GatewayTransport final : public sshclient::Transport {
 public:
  GatewayTransport(std::unique_ptr<GatewayClient> client, std::string hops,
                   std::unique_ptr<portforward::Service> forward, bool vaulted)
      : client_(std::move(client)),
        hops_(std::move(hops)),
        vaulted_(vaulted),
        forward_(std::move(forward)) {
    std::tie(remote_, local_) = NewPipe(kSSHSideBuffer);
  }
  ~GatewayTransport() override { (void)Close(); }

  std::shared_ptr<ssh::Stream> Conn() override { return local_; }
  std::shared_ptr<const conc::Event> Done() const override { return done_; }
  errors::Error Err() const override {
    std::lock_guard lk(err_mu_);
    return errors::Join(errs_);
  }
  // The gateway, authenticated by its pinned certificate, vouches for the
  // destination.
  bool HostVerified() const override { return true; }
  uint32_t ChannelWindow() const override { return kGatewayChannelWindow; }

  errors::Status Connect(const ctx::Context& c) override {
    auto log = slog::Default();
    ctx::Context tc;
    {
      std::lock_guard lk(mu_);
      if (closed_) return errors::Fail(ErrAlreadyClosed());
      std::tie(tc, cancel_) = ctx::WithCancel(c);
      if (forward_) {
        log.Debug("Connecting portforward");
        auto st = conc::StartThreadInto(forward_thread_, [f = forward_.get(), tc] { f->Run(tc); });
        if (!st) {
          return errors::Fail(errors::Errorf("gateway transport: port forward: %w", st.error()));
        }
      } else {
        log.Debug("no portforward");
      }
    }
    log.Debug("Gateway Transport: connecting to gateway",
              slog::String("destination", client_->Destination()));
    if (auto s = client_->ConnectSSH(tc, hops_, vaulted_); !s) {
      return errors::Fail(
          errors::Errorf("gateway transport: Error connecting to gateway: %w", s.error()));
    }
    std::lock_guard lk(mu_);
    if (closed_) return errors::Fail(ErrAlreadyClosed());
    connector_ = std::make_unique<Connector>(log, remote_, client_, tc);
    log.Debug("starting connector");
    if (auto st = connector_->RunNonBlocking(); !st) {
      return errors::Fail(errors::Errorf("gateway transport: %w", st.error()));
    }
    if (auto st = conc::StartThreadInto(waiter_, [this] { wait(); }); !st) {
      (void)connector_->Close();
      return errors::Fail(errors::Errorf("gateway transport: %w", st.error()));
    }
    return {};
  }

  errors::Status Close() override {
    auto s = closeSteps();
    std::thread waiter, forward;
    Connector* connector = nullptr;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (waiter_.joinable() && waiter_.get_id() != std::this_thread::get_id()) {
        waiter = std::move(waiter_);
      }
      forward = std::move(forward_thread_);
      connector = connector_.get();
    }
    // Every thread this transport started ends here: the steps above end
    // the loops, and the cancel ends the forward.
    if (waiter.joinable()) waiter.join();
    if (connector) (void)connector->Wait();
    if (forward.joinable()) forward.join();
    return s;
  }

 private:
  // The client, both pipe ends and the context: every step runs, and their
  // failures are joined (a failed client close must not leave the forward
  // serving).
  errors::Status closeSteps() {
    errors::Error client_err;
    if (auto s = client_->Close(); !s) client_err = s.error();
    local_->Close();
    remote_->Close();
    ctx::CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      cancel = cancel_;
    }
    if (cancel) cancel();
    if (!client_err.IsNil()) return errors::Fail(client_err);
    return {};
  }

  void addErr(errors::Error e) {
    std::lock_guard lk(err_mu_);
    errs_.push_back(std::move(e));
  }

  void wait() {
    auto log = slog::Default();
    log.Debug("Waiting on connector");
    const errors::Error err = connector_->Wait();
    if (!err.IsNil()) {
      if (utils::IsContextCanceledError(err)) {
        log.Debug("gatewayClient transport connection closed, shutting down");
      } else {
        addErr(err);
        log.Error("gatewayClient transport connector failed with error", logfields::Error(err));
      }
      if (auto s = closeSteps(); !s) {
        addErr(s.error());
        log.Error("gatewayClient Transport failed to close after connector error or context error",
                  logfields::Error(s.error()));
      }
    }
    done_->Fire();
  }

  const std::shared_ptr<GatewayClient> client_;
  const std::string hops_;
  const bool vaulted_;
  const std::unique_ptr<portforward::Service> forward_;
  std::shared_ptr<PipeEnd> remote_, local_;
  const std::shared_ptr<conc::Event> done_ = std::make_shared<conc::Event>();

  std::mutex mu_;
  bool closed_ = false;
  ctx::CancelFunc cancel_;
  std::unique_ptr<Connector> connector_;
  std::thread waiter_, forward_thread_;

  mutable std::mutex err_mu_;
  std::vector<errors::Error> errs_;
};

}  // namespace

std::shared_ptr<sshclient::Transport> NewGatewayTransport(
    std::unique_ptr<GatewayClient> client, std::string encrypted_hops,
    std::unique_ptr<portforward::Service> forward,
    const std::optional<client::sdk::UserAccessMethod>& method) {
  const bool vaulted = method && method->IsVaultedPasswordLogin();
  return std::make_shared<GatewayTransport>(std::move(client), std::move(encrypted_hops),
                                            std::move(forward), vaulted);
}

}  // namespace local::gwclient
