// The gateway client's implementation, shared by its files and tests.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "gateway.grpc.pb.h"
#include "local/gwclient/gwclient.h"

namespace local::gwclient {

// The stream protocol version this client speaks.
inline constexpr int64_t kProtocolVersion = 1;

class Client final : public GatewayClient {
 public:
  Client(slog::Logger l, std::string destination, GatewayMode mode, utils::ugrpc::Config tls,
         Callbacks callbacks, int64_t protocol_version);
  ~Client() override;

  errors::Status Close() override;
  errors::Status CloseSend() override;
  errors::Status ConnectSSH(const ctx::Context& c, const std::string& encrypted_hops,
                            bool vaulted_password_login) override;
  std::string Destination() const override { return destination_; }
  errors::Result<size_t> Read(std::span<uint8_t> buf) override;
  errors::Result<std::string> Recv() override;
  errors::Status Send(const std::string& data) override;
  errors::Result<size_t> Write(std::string_view data) override;

 private:
  // The steps both connects begin with: state checks, the connection
  // context and connection, the capability query for vaulted logins.
  errors::Status connectCommon(const ctx::Context& c, bool vaulted,
                               const errors::Error& vaulted_err);
  std::shared_ptr<StreamClient> stream() const;

  const slog::Logger l_;
  const std::string destination_;
  const GatewayMode mode_;
  const utils::ugrpc::Config tls_;
  const Callbacks callbacks_;
  const int64_t protocol_version_;

  mutable std::mutex mu_;  // the fields below
  std::unique_ptr<utils::ugrpc::ClientConn> conn_;
  std::shared_ptr<StreamClient> stream_;
  ctx::Context conn_ctx_;
  ctx::CancelFunc cancel_;

  std::atomic<bool> closed_{false};
  // Read's: touched by the one reader only.
  std::string read_buf_;
  size_t read_off_ = 0;
};

// The SSH stream as payloads: banners go to the callback, messages without
// a known member are skipped.
class SSHStreamAdapter final : public StreamClient {
 public:
  using RW = grpc::ClientReaderWriter<::gateway::SSHStreamRequest, ::gateway::SSHStreamResponse>;
  SSHStreamAdapter(slog::Logger l, std::unique_ptr<utils::ugrpc::CallContext> call,
                   std::unique_ptr<RW> rw, std::function<errors::Status(const std::string&)> banner)
      : l_(std::move(l)), call_(std::move(call)), rw_(std::move(rw)), banner_(std::move(banner)) {}
  ~SSHStreamAdapter() override;

  errors::Status CloseSend() override;
  errors::Result<std::string> Recv() override;
  errors::Status Send(const std::string& data) override;
  void Cancel() override { call_->get()->TryCancel(); }
  // Sends one request as it is.
  errors::Status SendRequest(const ::gateway::SSHStreamRequest& req);

 private:
  errors::Error finish();

  const slog::Logger l_;
  std::unique_ptr<utils::ugrpc::CallContext> call_;
  std::unique_ptr<RW> rw_;
  const std::function<errors::Status(const std::string&)> banner_;
  std::mutex send_mu_;  // one write at a time, the half-close included
  bool half_closed_ = false;
  std::mutex finish_mu_;
  bool finished_ = false;
  errors::Error status_;
};

}  // namespace local::gwclient
