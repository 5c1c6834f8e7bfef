#include "ssh/client.h"

#include <utility>

#include "conc/thread.h"

namespace ssh {

Client::Client(std::unique_ptr<Transport> t, Ends ends, ConnectionConfig config)
    : transport_(std::move(t)),
      conn_(std::make_unique<Connection>(PacketIO::Of(transport_), config)),
      ends_(std::move(ends)) {}

errors::Result<std::shared_ptr<Client>> Client::New(std::unique_ptr<Transport> t, Ends ends,
                                                    ConnectionConfig config) {
  std::shared_ptr<Client> client(new Client(std::move(t), std::move(ends), config));
  // The thread holds the raw pointer only: the destructor joins it.
  auto started = conc::StartThreadInto(client->runner_, [self = client.get()] {
    auto s = self->conn_->Run(ctx::Background());
    std::lock_guard lock(self->mu_);
    if (!self->closing_) self->result_ = std::move(s);
    self->ended_ = true;
    self->ended_cv_.notify_all();
  });
  if (!started) {
    // Nothing can run this connection: it ends here, with a disconnect.
    client->Close();
    return errors::Fail(errors::Errorf("ssh: starting the connection: %w", started.error()));
  }
  return client;
}

errors::Result<std::shared_ptr<Client>> Client::Dial(const ctx::Context& c,
                                                     std::shared_ptr<Stream> stream,
                                                     ClientConfig config,
                                                     const ClientAuthConfig& auth, Ends ends) {
  auto t = Transport::NewClient(c, std::move(stream), std::move(config));
  if (!t) return errors::Fail(t.error());
  if (auto a = Authenticate(c, **t, auth); !a) {
    (*t)->Close();
    return errors::Fail(a.error());
  }
  return New(std::move(*t), std::move(ends));
}

Client::~Client() { Close(); }

errors::Result<std::shared_ptr<Channel>> Client::OpenChannel(const ctx::Context& c,
                                                             std::string_view type, ByteView extra,
                                                             ChannelRequests requests,
                                                             PeerClose close) {
  return conn_->OpenChannel(c, type, extra, requests, close);
}

void Client::Close() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !closing_;
    closing_ = true;
  }
  if (first) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kDisconnectTimeout);
    conn_->Close(c);
    cancel();
    transport_->Close();
  }
  std::lock_guard lock(join_mu_);
  if (runner_.joinable() && runner_.get_id() != std::this_thread::get_id()) runner_.join();
}

errors::Status Client::Wait(const ctx::Context& c) {
  auto reg = c.OnDone([this] {
    std::lock_guard lock(mu_);
    ended_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ended_cv_.wait(lock, [&] { return ended_ || c.Done(); });
  if (!ended_) return errors::Fail(c.Err());
  return result_;
}

}  // namespace ssh
