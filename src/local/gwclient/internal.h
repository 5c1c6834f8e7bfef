// The gateway client's implementation, shared by its files and tests.
#pragma once

#include <grpcpp/client_context.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "gateway.grpc.pb.h"
#include "keyutil/keyutil.h"
#include "local/gwclient/gwclient.h"
#include "stream/stream.h"
#include "utils/ugrpc/bidi.h"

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
  errors::Result<RDPHandshakeResult> ConnectRDP(const ctx::Context& c,
                                                const std::string& encrypted_hops,
                                                bool vaulted_password_login) override;
  std::string Destination() const override { return destination_; }
  errors::Result<size_t> Read(std::span<uint8_t> buf) override;
  errors::Status WriteNextTo(const GatheredWrite& write) override;
  errors::Result<std::string> Recv() override;
  errors::Status Send(const std::string& data) override;
  errors::Result<size_t> Write(std::string_view data) override;

 private:
  // The steps both connects begin with: state checks, the connection
  // context and connection, the capability query for vaulted logins.
  errors::Status connectCommon(const ctx::Context& c, bool vaulted,
                               const errors::Error& vaulted_err);
  std::shared_ptr<StreamClient> stream() const;
  // The connection context's cancel, as the connect left it.
  void cancelConnection();
  // Receives the next message with data into read_buf_ unless some of the
  // last one is left.
  errors::Status fillReadBuffer();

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
  // A connect is running (the RDP handshake runs without mu_ held, so
  // Close is never kept waiting by it).
  bool connecting_ = false;

  std::atomic<bool> closed_{false};
  // Read's and WriteNextTo's: touched by the one reader only.
  std::string read_buf_;
  size_t read_off_ = 0;
  // The messages WriteNextTo gathered behind read_buf_, and their views.
  std::vector<std::string> gathered_;
  std::vector<ssh::ByteView> views_;
};

// One bidirectional call of a stream service, with many messages in flight
// each way (utils::ugrpc::BidiCall: a send queues its message and returns).
// Every send (the half-close included) goes through one lock, so a second
// sender (the RDP stream's verification answers) never overlaps the first;
// the call's end status is read once, by whichever side meets the end
// first.
template <class Req, class Resp>
class StreamCall {
 public:
  using RW = utils::ugrpc::ClientBidiStream<Req, Resp>;
  explicit StreamCall(std::unique_ptr<RW> rw) : rw_(std::move(rw)) {}
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;
  ~StreamCall() {
    std::lock_guard lk(finish_mu_);
    // The stream's destructor waits for the cancelled call to end.
    if (!finished_) rw_->Context()->TryCancel();
  }

  // Opens method of service on channel under c.
  static errors::Result<std::unique_ptr<StreamCall>> Open(std::shared_ptr<grpc::Channel> channel,
                                                          const std::string& service,
                                                          const std::string& method,
                                                          const ctx::Context& c) {
    auto rw = utils::ugrpc::OpenBidiStream<Req, Resp>(
        std::move(channel), service, method, std::make_unique<utils::ugrpc::CallContext>(c));
    if (!rw) return errors::Fail(rw.error());
    return std::make_unique<StreamCall>(std::move(*rw));
  }

  errors::Status Send(const Req& req) {
    std::lock_guard lk(send_mu_);
    // After our own half-close the call may well go on (the gateway still
    // sends), so its end status is not waited for here.
    if (half_closed_) return errors::Fail(stream::ErrClosedPipe());
    if (!rw_->Write(req)) return errors::Fail(finish());
    return {};
  }

  // As Send when no other send is under way; nothing (and nothing sent)
  // when one is.
  std::optional<errors::Status> TrySend(const Req& req) {
    std::unique_lock lk(send_mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    if (half_closed_) return errors::Status(errors::Fail(stream::ErrClosedPipe()));
    if (!rw_->Write(req)) return errors::Status(errors::Fail(finish()));
    return errors::Status{};
  }

  // The next message; at the call's end its status (EOF for a clean end).
  errors::Status Read(Resp* msg) {
    if (!rw_->Read(msg)) return errors::Fail(finish());
    return {};
  }
  // The next message when it has come already; false otherwise, the end
  // included (Read tells it).
  bool TryRead(Resp* msg) { return rw_->TryRead(msg); }

  errors::Status CloseSend() {
    // A send in progress is never joined by a half-close on the same
    // stream; the caller's cancel ends that send instead.
    std::unique_lock lk(send_mu_, std::try_to_lock);
    if (!lk.owns_lock() || half_closed_) return {};
    {
      // A call that has ended already has nothing left to half-close.
      std::lock_guard fl(finish_mu_);
      if (finished_) return {};
    }
    half_closed_ = true;
    if (!rw_->WritesDone()) return errors::Fail(finish());
    return {};
  }

  void Cancel() { rw_->Context()->TryCancel(); }

 private:
  errors::Error finish() {
    std::lock_guard lk(finish_mu_);
    if (!finished_) {
      finished_ = true;
      const grpc::Status st = rw_->Finish();
      // A clean end of the call is the end of the carried stream.
      status_ = st.ok() ? stream::ErrEOF() : utils::ugrpc::StatusError(st);
    }
    return status_;
  }

  std::unique_ptr<RW> rw_;
  std::mutex send_mu_;  // one write at a time, the half-close included
  bool half_closed_ = false;
  std::mutex finish_mu_;
  bool finished_ = false;
  errors::Error status_;
};

using SSHCall = StreamCall<::gateway::SSHStreamRequest, ::gateway::SSHStreamResponse>;
using RDPCall = StreamCall<::gateway::RDPStreamRequest, ::gateway::RDPStreamResponse>;

// The SSH stream as payloads: banners go to the callback, messages without
// a known member are skipped.
class SSHStreamAdapter final : public StreamClient {
 public:
  SSHStreamAdapter(slog::Logger l, std::unique_ptr<SSHCall> call,
                   std::function<errors::Status(const std::string&)> banner)
      : l_(std::move(l)), call_(std::move(call)), banner_(std::move(banner)) {}

  errors::Status CloseSend() override { return call_->CloseSend(); }
  errors::Result<std::string> Recv() override;
  std::optional<std::string> TryRecv() override;
  errors::Status Send(const std::string& data) override;
  void Cancel() override { call_->Cancel(); }
  // Sends one request as it is.
  errors::Status SendRequest(const ::gateway::SSHStreamRequest& req) { return call_->Send(req); }

 private:
  const slog::Logger l_;
  const std::unique_ptr<SSHCall> call_;
  const std::function<errors::Status(const std::string&)> banner_;

  // The payload of a data message; none for the others, which it handles.
  std::optional<std::string> take(::gateway::SSHStreamResponse& msg);

  // A message other than data that TryRecv met, for the next Recv. Touched
  // by the one reader only.
  std::optional<::gateway::SSHStreamResponse> held_;
};

// The RDP stream after its handshake: data messages as payloads; the
// gateway's questions about the target's certificate are answered inside
// Recv, on the same serialised send path as the data. An answer never waits
// behind a data send that flow control holds: Recv hands it to a thread of
// the stream's own and reads on, so a gateway that stops reading until it
// is answered still has its messages read.
class RDPStream final : public StreamClient {
 public:
  // Answers waiting behind a data send; more means the gateway asks
  // without reading, and Recv fails.
  static constexpr size_t kMaxWaitingAnswers = 64;

  RDPStream(slog::Logger l, std::shared_ptr<RDPCall> call)
      : l_(std::move(l)), call_(std::move(call)) {}
  // Ends the call under a waiting answer and joins its thread.
  ~RDPStream() override;

  errors::Status CloseSend() override { return call_->CloseSend(); }
  errors::Result<std::string> Recv() override;
  errors::Status Send(const std::string& data) override;
  void Cancel() override { call_->Cancel(); }

 private:
  // Sends the answer now when no data send is under way, else queues it.
  // Fails with a send's error (this one's or an earlier queued one's).
  errors::Status answer(const ::gateway::RDPStreamRequest& req);
  void answerLoop();

  const slog::Logger l_;
  const std::shared_ptr<RDPCall> call_;
  std::mutex answers_mu_;
  std::condition_variable answers_cv_;
  std::deque<::gateway::RDPStreamRequest> waiting_;
  bool stopping_ = false;
  errors::Error answer_error_;  // the first failed send of a queued answer
  std::thread answerer_;        // started by the first answer that waits
};

// Judges the certificate of the RDP server the gateway reached: logs what
// it is and trusts it (empty result: trusted). The pinned gateway is the
// one trusted to reach the right target.
errors::Status VerifyRdpTargetX509(const keyutil::Certificate& cert, const slog::Logger& l);

namespace detail {
// How long ConnectRDP's handshake may take, the user's answers included.
// Tests shorten it; nothing else sets it.
std::chrono::milliseconds RDPHandshakeLimit();
void SetRDPHandshakeLimitForTest(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace local::gwclient
