// The netcat transport: "nc HOST PORT" run in a session channel on the
// previous hop, the session's standard input and output carrying the
// stream, its standard error copied to ours.
#include <thread>

#include "conc/thread.h"
#include "local/sshclient/port_forward.h"
#include "local/sshclient/transport_common.h"
#include "logfields/logfields.h"
#include "ssh/agent.h"
#include "ssh/connection_msgs.h"
#include "stream/stream.h"
#include "text/sprintf.h"
#include "utils/utils.h"

namespace local::sshclient {

namespace {

// The end of a remote command: none when it exited with status 0.
errors::Status WaitRemoteCommand(ssh::Channel& ch) {
  std::optional<uint32_t> status;
  std::optional<ssh::ExitSignal> signal;
  while (true) {
    auto req = ch.NextRequest(ctx::Background());
    if (!req) break;  // the channel (or the whole connection) closed
    if (req->Type == "exit-status") {
      if (auto v = ssh::ParseUint32Payload(req->Payload)) status = *v;
    } else if (req->Type == "exit-signal") {
      if (auto v = ssh::ParseExitSignal(req->Payload)) signal = *v;
    }
    if (req->WantReply) (void)ch.Reply(ctx::Background(), false);
  }
  if (signal) {
    return errors::Fail(
        errors::New(text::Sprintf("remote command killed by signal %s%s", signal->Signal,
                                  signal->Message.empty() ? "" : ": " + signal->Message)));
  }
  if (!status) {
    return errors::Fail(errors::New("remote command exited without exit status or exit signal"));
  }
  if (*status != 0) {
    return errors::Fail(
        errors::New(text::Sprintf("remote command exited with status %d", *status)));
  }
  return {};
}

class NcConn final : public detail::ProcessTransport {
 public:
  NcConn(std::shared_ptr<ssh::Client> client, std::string host, uint32_t port)
      : ProcessTransport(kNetcatDeadlineError),
        client_(std::move(client)),
        host_(std::move(host)),
        port_(port),
        log_(detail::HopLogger(client_.get(), host_, port_)) {}
  ~NcConn() override {
    Close();
    if (stderr_copier_.joinable()) stderr_copier_.join();
    if (waiter_.joinable()) waiter_.join();
  }

  errors::Status Connect(const ctx::Context&) override {
    log_.Info("Opening netcat based Port Forward channel");
    if (!client_) return errors::Fail(errors::New("sshclient: no previous hop to forward through"));
    auto ch = client_->OpenChannel(ctx::Background(), ssh::kChannelSession, {},
                                   ssh::ChannelRequests::kRead);
    if (!ch) {
      log_.Error("Name resolution failed", logfields::Error(ch.error()));
      Close();
      return errors::Fail(ch.error());
    }
    const std::shared_ptr<ssh::Channel> session = *ch;
    {
      std::lock_guard lock(session_mu_);
      session_ = session;
    }
    SetIO(ssh::NewChannelStream(session));
    // Quoted word by word: the remote shell gets exactly three words
    // whatever the host text holds.
    const std::string command = utils::UnixShellJoin({"nc", host_, std::to_string(port_)});
    auto started =
        session->SendRequest(ctx::Background(), "exec", true, ssh::StringPayload(command));
    if (!started || !*started) {
      auto err =
          started ? errors::New("ssh: command " + command + " failed to start") : started.error();
      log_.Error("remote Command Start failed", logfields::Error(err));
      Close();
      return errors::Fail(err);
    }
    log_.Debug("netcat port forward started", slog::String("command", command));
    auto copier = conc::StartThreadInto(stderr_copier_, [this, s = session] {
      detail::CopyToStderr(
          [&](std::span<uint8_t> buf) { return s->ReadExtended(ctx::Background(), buf); }, log_);
    });
    if (!copier) {
      Close();
      return errors::Fail(copier.error());
    }
    auto waiter = conc::StartThreadInto(waiter_, [this, s = session] {
      auto result = WaitRemoteCommand(*s);
      // A close of ours ends the session without an exit status: that is no
      // failure of the command.
      if (!result && !closing_.load()) {
        waited_.Set(result.error());
        log_.Error("netcat error", logfields::Error(result.error()));
      }
      Close();
    });
    if (!waiter) {
      Close();
      return errors::Fail(waiter.error());
    }
    return {};
  }

  void Close() override {
    closing_.store(true);
    std::shared_ptr<ssh::Channel> session;
    {
      std::lock_guard lock(session_mu_);
      session = session_;
    }
    if (session) {
      // The command's standard input, then the session; bounded, since a
      // previous hop that stopped reading must not hold the close up.
      auto [c, cancel] = ctx::WithTimeout(ctx::Background(), ssh::kDisconnectTimeout);
      (void)session->CloseWrite(c);
      (void)session->Close(c);
      cancel();
    }
    if (client_) client_->Close();
    waited_.CloseOver();
  }

  netaddr::Addr LocalAddr() const override {
    return client_ ? client_->LocalAddr() : netaddr::Addr();
  }
  netaddr::Addr RemoteAddr() const override {
    return netaddr::Addr::TCP(netaddr::ParseIP(host_).value_or(""), uint16_t(port_));
  }

 private:
  const std::shared_ptr<ssh::Client> client_;
  const std::string host_;
  const uint32_t port_;
  const slog::Logger log_;
  std::mutex session_mu_;
  std::shared_ptr<ssh::Channel> session_;
  std::atomic<bool> closing_{false};
  std::thread stderr_copier_, waiter_;
};

}  // namespace

std::shared_ptr<PortForwarder> ForwardPortNetcat(std::shared_ptr<ssh::Client> client,
                                                 std::string host, uint32_t port) {
  return std::make_shared<NcConn>(std::move(client), std::move(host), port);
}

}  // namespace local::sshclient
