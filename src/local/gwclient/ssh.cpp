// The SSH stream of a gateway client: the connect with its first message,
// and the adapter that turns the stream's messages into payloads.
#include "local/gwclient/internal.h"
#include "logfields/logfields.h"

namespace local::gwclient {

namespace {

// The mode "command" is known but has no SSH stream, so it gets its own error and not the advice
// to upgrade.
errors::Result<::gateway::SSHStreamInit::ConnectionType> connectionType(const GatewayMode& mode) {
  if (mode == "ssh") return ::gateway::SSHStreamInit::SSH;
  if (mode == "tcp") return ::gateway::SSHStreamInit::TCP;
  if (mode == "forward") return ::gateway::SSHStreamInit::Forward;
  if (mode == "command") {
    return errors::Fail(errors::New(
        "Gateway client is in command mode, but is attempting to make an SSH connection"));
  }
  return errors::Fail(errors::Errorf(
      "unrecognized gateway connection type '%s'. you may have to upgrade your client.", mode));
}

}  // namespace

errors::Status Client::ConnectSSH(const ctx::Context& c, const std::string& encrypted_hops,
                                  bool vaulted_password_login) {
  // Runs before mu_ is taken, and its error is returned as it is, without the prefix used below.
  if (auto s = connectCommon(c, vaulted_password_login, ErrNoGatewayVaultedSSHPasswordSupport());
      !s) {
    return s;
  }
  std::lock_guard lk(mu_);
  // Used for failures after the common connect: it cancels before handing the error back, so a
  // half-made connection is not left running.
  auto fail = [&](errors::Error err) -> errors::Status {
    cancel_();
    return errors::Fail(std::move(err));
  };
  auto channel = conn_->Channel(conn_ctx_);
  if (!channel) return fail(errors::Errorf("Gateway client connect error: %w", channel.error()));
  // A mode this client cannot carry opens no stream at all.
  auto type = connectionType(mode_);
  if (!type) return errors::Fail(type.error());
  auto call = SSHCall::Open(*channel, ::gateway::SSH::service_full_name(), "Stream", conn_ctx_);
  if (!call) return fail(errors::Errorf("Gateway client connect error: %w", call.error()));
  auto adapter = std::make_shared<SSHStreamAdapter>(l_, std::move(*call), callbacks_.Banner);
  ::gateway::SSHStreamRequest init;
  // The first mutable_init call selects the init member; the later ones return the same message,
  // so the three fields travel together.
  init.mutable_init()->set_req(encrypted_hops);
  init.mutable_init()->set_connectiontype(*type);
  init.mutable_init()->set_version(protocol_version_);
  // stream_ is set only after this send succeeds, so a failed first message leaves no stream
  // behind for Send or Recv.
  if (auto s = adapter->SendRequest(init); !s) {
    return fail(errors::Errorf("Gateway client error in SSHStreamInit: %w", s.error()));
  }
  // No answer is awaited: what follows is data.
  stream_ = std::move(adapter);
  return {};
}

errors::Status SSHStreamAdapter::Send(const std::string& data) {
  ::gateway::SSHStreamRequest req;
  req.mutable_data()->set_data(data);
  return SendRequest(req);
}

// An empty result means the message was dealt with here and the caller should read on. A data
// message without bytes still gives a value, the empty string.
std::optional<std::string> SSHStreamAdapter::take(::gateway::SSHStreamResponse& msg) {
  switch (msg.resp_case()) {
    case ::gateway::SSHStreamResponse::kData:
      return std::move(*msg.mutable_data()->mutable_data());
    case ::gateway::SSHStreamResponse::kBannerText:
      if (banner_) {
        // A banner that cannot be shown is only logged; the stream goes on.
        if (auto s = banner_(msg.bannertext().banner()); !s) {
          l_.Debug("Error displaying banner", logfields::Error(s.error()));
        }
      }
      return std::nullopt;
    default:
      l_.Debug("Received unknown message type. You may need to update your client");
      return std::nullopt;
  }
}

errors::Result<std::string> SSHStreamAdapter::Recv() {
  for (;;) {
    ::gateway::SSHStreamResponse msg;
    // A message put aside by TryRecv is older than what the call still holds, so it comes first.
    // The reset is needed because a moved-from optional still has a value.
    if (held_) {
      msg = std::move(*held_);
      held_.reset();
    } else if (auto s = call_->Read(&msg); !s) {
      return errors::Fail(s.error());
    }
    if (auto data = take(msg)) return std::move(*data);
  }
}

std::optional<std::string> SSHStreamAdapter::TryRecv() {
  // Nothing may overtake the message put aside, so this gives nothing until Recv has taken it.
  if (held_) return std::nullopt;
  ::gateway::SSHStreamResponse msg;
  if (!call_->TryRead(&msg)) return std::nullopt;
  if (msg.resp_case() == ::gateway::SSHStreamResponse::kData) {
    return std::move(*msg.mutable_data()->mutable_data());
  }
  // A banner is shown only once the data before it is handed on: the next
  // Recv takes it up.
  held_ = std::move(msg);
  return std::nullopt;
}

}  // namespace local::gwclient
