#include "svc/tunnel/tunnel.h"

#include "stream/stream.h"

namespace svc::tunnel {

namespace {

// The end of a server's stream: a clean finish is the end of the data.
errors::Error EndOf(const grpc::Status& status) {
  return status.ok() ? stream::ErrEOF() : utils::ugrpc::StatusError(status);
}

}  // namespace

TransportRDPStream::~TransportRDPStream() {
  std::lock_guard lk(mu_);
  if (!finished_) rw_->Context()->TryCancel();
  // The stream's destructor waits for the cancelled call to end.
}

errors::Error TransportRDPStream::Finish() {
  std::lock_guard lk(mu_);
  if (!finished_) {
    finished_ = true;
    status_ = EndOf(rw_->Finish());
  }
  return status_;
}

errors::Status TransportRDPStream::Send(const TransportData& msg) {
  if (!rw_->Write(msg)) return errors::Fail(Finish());
  return {};
}

errors::Result<TransportData> TransportRDPStream::Recv() {
  TransportData msg;
  if (rw_->Read(&msg)) return msg;
  return errors::Fail(Finish());
}

std::optional<TransportData> TransportRDPStream::TryRecv() {
  TransportData msg;
  if (rw_->TryRead(&msg)) return msg;
  return std::nullopt;
}

errors::Status TransportRDPStream::CloseSend() {
  if (!rw_->WritesDone()) return errors::Fail(Finish());
  return {};
}

ExecutionStream::~ExecutionStream() {
  if (!finished_) {
    call_->get()->TryCancel();
    r_->Finish();
  }
}

errors::Result<ExecutionMsg> ExecutionStream::Recv() {
  ExecutionMsg msg;
  if (!finished_ && r_->Read(&msg)) return msg;
  if (!finished_) {
    finished_ = true;
    status_ = EndOf(r_->Finish());
  }
  return errors::Fail(status_);
}

errors::Result<CreateSessionResponse> RDPTunnelClient::CreateSession(
    const ctx::Context& c, const CreateSessionRequest& req) {
  return utils::ugrpc::Unary<CreateSessionResponse>(
      conn_, c, [&](auto& ch, grpc::ClientContext* rpc, CreateSessionResponse* resp) {
        return ::tunnel::RDPTunnel::NewStub(ch)->CreateSession(rpc, req, resp);
      });
}

errors::Result<RDPServerCertResponse> RDPTunnelClient::GetRDPServerCert(
    const ctx::Context& c, const RDPServerCertRequest& req) {
  return utils::ugrpc::Unary<RDPServerCertResponse>(
      conn_, c, [&](auto& ch, grpc::ClientContext* rpc, RDPServerCertResponse* resp) {
        return ::tunnel::RDPTunnel::NewStub(ch)->GetRDPServerCert(rpc, req, resp);
      });
}

errors::Result<std::unique_ptr<TransportRDPStream>> RDPTunnelClient::TransportRDP(
    const ctx::Context& c) {
  if (c.Done()) return errors::Fail(c.Err());
  auto ch = conn_.Channel(c);
  if (!ch) return errors::Fail(ch.error());
  auto rw = utils::ugrpc::OpenBidiStream<TransportData, TransportData>(
      std::move(*ch), ::tunnel::RDPTunnel::service_full_name(), "TransportRDP",
      std::make_unique<utils::ugrpc::CallContext>(c));
  if (!rw) return errors::Fail(rw.error());
  return std::make_unique<TransportRDPStream>(std::move(*rw));
}

errors::Result<std::unique_ptr<ExecutionStream>> RDPTunnelClient::RunPsScript(
    const ctx::Context& c, const ExecutionRequest& req) {
  if (c.Done()) return errors::Fail(c.Err());
  auto ch = conn_.Channel(c);
  if (!ch) return errors::Fail(ch.error());
  auto call = std::make_unique<utils::ugrpc::CallContext>(c);
  // The generated reader sends the request and half-closes before it
  // returns; what is left is reading.
  auto r = ::tunnel::RDPTunnel::NewStub(*ch)->RunPsScript(call->get(), req);
  return std::make_unique<ExecutionStream>(std::move(call), std::move(r));
}

}  // namespace svc::tunnel
