// The broker's RDPTunnel service, client side, over an RPC connection of
// ours (utils/ugrpc): one method per operation, each under a context. The
// messages, the generated stub and the server interface a broker implements
// (tunnel::RDPTunnel::Service) come from proto/tunnel.proto.
//
// Threads: a client may be used by calls at once; one stream is read by one
// thread and written by one other at a time.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "tunnel.grpc.pb.h"
#include "tunnel.pb.h"
#include "utils/ugrpc/bidi.h"
#include "utils/ugrpc/client.h"

namespace svc::tunnel {

using ::tunnel::CreateSessionRequest;
using ::tunnel::CreateSessionResponse;
using ::tunnel::ExecutionMsg;
using ::tunnel::ExecutionRequest;
using ::tunnel::PasswordEncryptType;
using ::tunnel::RDPServerCertRequest;
using ::tunnel::RDPServerCertResponse;
using ::tunnel::TransportData;

// The TransportRDP stream; the call context stays bound to the caller's
// context for as long as the stream lives. Frames are sent as they come and
// read ahead, many of them in flight each way (utils::ugrpc::BidiCall).
// Destroying an unfinished stream cancels the call.
class TransportRDPStream {
 public:
  using Stream = utils::ugrpc::ClientBidiStream<TransportData, TransportData>;
  explicit TransportRDPStream(std::unique_ptr<Stream> rw) : rw_(std::move(rw)) {}
  ~TransportRDPStream();
  // Queues msg (encoded before the return), waiting while the send queue
  // is full. Fails with the call's status when the stream has ended.
  errors::Status Send(const TransportData& msg);
  // The next message; at the end of the stream the call's status, OK
  // reading as stream::ErrEOF.
  errors::Result<TransportData> Recv();
  // The next message when one has come already, without waiting; the end
  // and any failure are Recv's to tell.
  std::optional<TransportData> TryRecv();
  // Half-closes the client's direction.
  errors::Status CloseSend();
  // Offers frames that come while Recv has none waiting to take first, on
  // the stream's own thread (utils::ugrpc::BidiCall::SetTaker): true when it
  // dealt with the frame, false to leave it, as take left it, for Recv.
  void SetTaker(std::function<bool(TransportData& msg)> take) { rw_->SetTaker(std::move(take)); }
  // utils::ugrpc::BidiCall::SetReaderWaitsForTest.
  void SetReaderWaitsForTest(std::function<void()> waits) {
    rw_->SetReaderWaitsForTest(std::move(waits));
  }
  grpc::ClientContext* Context() { return rw_->Context(); }

 private:
  errors::Error Finish();
  std::unique_ptr<Stream> rw_;
  std::mutex mu_;
  bool finished_ = false;
  errors::Error status_;
};

// A server stream of RunPsScript: the request is sent and the client's
// direction closed already.
class ExecutionStream {
 public:
  ExecutionStream(std::unique_ptr<utils::ugrpc::CallContext> call,
                  std::unique_ptr<grpc::ClientReader<ExecutionMsg>> r)
      : call_(std::move(call)), r_(std::move(r)) {}
  ~ExecutionStream();
  errors::Result<ExecutionMsg> Recv();

 private:
  std::unique_ptr<utils::ugrpc::CallContext> call_;
  std::unique_ptr<grpc::ClientReader<ExecutionMsg>> r_;
  bool finished_ = false;
  errors::Error status_;
};

class RDPTunnelClient {
 public:
  // conn must outlive the client.
  explicit RDPTunnelClient(utils::ugrpc::ClientConn& conn) : conn_(conn) {}

  errors::Result<CreateSessionResponse> CreateSession(const ctx::Context& c,
                                                      const CreateSessionRequest& req);
  errors::Result<RDPServerCertResponse> GetRDPServerCert(const ctx::Context& c,
                                                         const RDPServerCertRequest& req);
  errors::Result<std::unique_ptr<TransportRDPStream>> TransportRDP(const ctx::Context& c);
  errors::Result<std::unique_ptr<ExecutionStream>> RunPsScript(const ctx::Context& c,
                                                               const ExecutionRequest& req);

 private:
  utils::ugrpc::ClientConn& conn_;
};

}  // namespace svc::tunnel
