// The RDP stream of a gateway client: the connect with its handshake (a
// receiver task feeding a queue of one while the handshake answers the
// gateway's credential requests through the user's Activities), and the
// stream that carries the viewer's bytes afterwards, answering the
// gateway's certificate questions on the way.
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

#include "conc/chan.h"
#include "conc/thread.h"
#include "local/gwclient/internal.h"
#include "logfields/logfields.h"
#include "text/sprintf.h"
#include "vdk/interaction/activities.h"

namespace local::gwclient {

namespace {

using ::gateway::RDPStreamRequest;
using ::gateway::RDPStreamResponse;

std::atomic<int64_t> handshake_limit_ms{60'000};

// One item from the receiver task: a message, or the receive error.
struct GatewayMessage {
  RDPStreamResponse msg;
  errors::Error err;
};

// The user's choice of identity and its password, asked through the
// process's Activities; the context's end stops the wait.
errors::Result<std::pair<std::string, std::string>> requestADCredentials(
    const ctx::Context& c, std::vector<std::string> identities) {
  auto q = vdk::interaction::User()->RequestActiveDirectoryCredentials(c, std::move(identities));
  auto answer = vdk::interaction::Receive(c, q);
  if (!answer) return errors::Fail(answer.error());
  if (!answer->Err.IsNil()) return errors::Fail(answer->Err);
  return std::pair{std::move(answer->Username), std::move(answer->Password)};
}

std::string issuerCommonName(X509* cert) {
  const X509_NAME* name = X509_get_issuer_name(cert);
  const int i = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (i < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     size_t(ASN1_STRING_length(data)));
}

std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                     size_t(ASN1_STRING_length(n->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The handshake on an opened stream: init, then credential requests
// answered until the launch message. On any failure abort() runs before the
// receiver is joined (it ends a receive in progress), so no receiver is
// left behind whichever way this returns. *init_sent tells a stream the
// gateway never took (this RPC library reports a stream it could not open
// at the first send) from a failure within the handshake.
errors::Result<RDPHandshakeResult> handleRDPHandshake(const ctx::Context& hc, RDPCall& call,
                                                      const std::string& encrypted_hops,
                                                      const slog::Logger& l,
                                                      const std::function<void()>& abort,
                                                      bool* init_sent) {
  auto queue = std::make_shared<conc::Chan<GatewayMessage>>(1);
  auto receiver = conc::StartThread([&, queue] {
    for (;;) {
      GatewayMessage m;
      if (auto s = call.Read(&m.msg); !s) m.err = s.error();
      const bool last = !m.err.IsNil() || m.msg.resp_case() == RDPStreamResponse::kLaunchRdpClient;
      if (!queue->Send(hc, std::move(m)) || last) break;
    }
    l.Debug("done receiving messages from rdp handshake");
    queue->Close();
  });
  if (!receiver) return errors::Fail(receiver.error());
  auto handshake = [&]() -> errors::Result<RDPHandshakeResult> {
    RDPStreamRequest init;
    init.mutable_init()->set_encryptedhops(encrypted_hops);
    if (auto s = call.Send(init); !s) return errors::Fail(s.error());
    *init_sent = true;
    RDPHandshakeResult result;
    for (;;) {
      auto item = queue->Recv(hc);
      if (!item) {
        if (errors::Is(item.error(), conc::ErrClosed())) {
          return errors::Fail(ErrMessageReceiveFailed());
        }
        return errors::Fail(item.error());
      }
      if (!item->err.IsNil()) return errors::Fail(item->err);
      const RDPStreamResponse& msg = item->msg;
      l.Debug("going to handle message", slog::String("gatewayMsg", msg.ShortDebugString()));
      switch (msg.resp_case()) {
        case RDPStreamResponse::kLaunchRdpClient: {
          auto cert =
              keyutil::UnmarshalX509Certificate(msg.launch_rdp_client().pemencodedcertificate());
          if (!cert) {
            return errors::Fail(errors::Errorf(
                "could not digest public certificate given by gateway: %w", cert.error()));
          }
          result.PublicCert = std::move(*cert);
          return result;
        }
        case RDPStreamResponse::kReq: {
          const auto& ids = msg.req().adidentities();
          // Nothing to offer the user: the connection is abandoned unanswered.
          if (ids.empty()) return errors::Fail(ErrUserHasNoADIdentities());
          auto creds = requestADCredentials(hc, std::vector<std::string>(ids.begin(), ids.end()));
          if (!creds) return errors::Fail(creds.error());
          RDPStreamRequest answer;
          answer.mutable_creds()->set_adidentity(creds->first);
          answer.mutable_creds()->set_password(creds->second);
          if (auto s = call.Send(answer); !s) {
            return errors::Fail(errors::Errorf("gateway client connection error: %w", s.error()));
          }
          result.Username = std::move(creds->first);
          result.Password = std::move(creds->second);
          result.PromptedCreds = true;
          break;
        }
        default:
          l.Debug("Ignoring unknown message from gateway",
                  slog::String("gatewayMsg", msg.ShortDebugString()));
          break;
      }
    }
  };
  auto result = handshake();
  if (!result) abort();
  receiver->join();
  return result;
}

}  // namespace

namespace detail {
std::chrono::milliseconds RDPHandshakeLimit() {
  return std::chrono::milliseconds(handshake_limit_ms.load());
}
void SetRDPHandshakeLimitForTest(std::chrono::milliseconds limit) {
  handshake_limit_ms = limit.count();
}
}  // namespace detail

errors::Result<RDPHandshakeResult> Client::ConnectRDP(const ctx::Context& c,
                                                      const std::string& encrypted_hops,
                                                      bool vaulted_password_login) {
  if (auto s = connectCommon(c, vaulted_password_login, ErrNoGatewayVaultedRDPPasswordSupport());
      !s) {
    return errors::Fail(s.error());
  }
  ctx::Context conn_ctx;
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lk(mu_);
    auto ch = conn_->Channel(conn_ctx_);
    if (!ch) {
      cancel_();
      return errors::Fail(errors::Errorf("gateway client connection error: %w", ch.error()));
    }
    channel = std::move(*ch);
    conn_ctx = conn_ctx_;
    connecting_ = true;
  }
  // The handshake may wait minutes for the user: it runs without mu_ so a
  // Close from another thread ends it (through the connection context).
  auto result = [&]() -> errors::Result<RDPHandshakeResult> {
    auto call = RDPCall::Open(channel, ::gateway::RDP::service_full_name(), "Stream", conn_ctx);
    if (!call) {
      cancelConnection();
      return errors::Fail(errors::Errorf("gateway client connection error: %w", call.error()));
    }
    std::shared_ptr<RDPCall> rdp = std::move(*call);
    auto [hc, release] = ctx::WithTimeout(conn_ctx, detail::RDPHandshakeLimit());
    bool init_sent = false;
    auto r = handleRDPHandshake(
        hc, *rdp, encrypted_hops, l_, [this] { cancelConnection(); }, &init_sent);
    release();
    if (!r) {
      cancelConnection();
      if (!init_sent) {
        return errors::Fail(errors::Errorf("gateway client connection error: %w", r.error()));
      }
      if (errors::Is(r.error(), ctx::DeadlineExceeded())) {
        return errors::Fail(errors::New("Request for user credentials timed out"));
      }
      return errors::Fail(errors::Errorf("RDP handshake failed: %w", r.error()));
    }
    if (r->PromptedCreds && r->Username.empty()) {
      cancelConnection();
      return errors::Fail(ErrNoUsernameProvided());
    }
    std::lock_guard lk(mu_);
    stream_ = std::make_shared<RDPStream>(l_, std::move(rdp));
    return r;
  }();
  std::lock_guard lk(mu_);
  connecting_ = false;
  return result;
}

errors::Status RDPStream::Send(const std::string& data) {
  RDPStreamRequest req;
  req.mutable_data()->set_data(data);
  return call_->Send(req);
}

errors::Result<std::string> RDPStream::Recv() {
  for (;;) {
    RDPStreamResponse msg;
    if (auto s = call_->Read(&msg); !s) return errors::Fail(s.error());
    switch (msg.resp_case()) {
      case RDPStreamResponse::kData:
        return std::move(*msg.mutable_data()->mutable_data());
      case RDPStreamResponse::kVerifyTargetX509Request: {
        const auto& req = msg.verify_target_x509_request();
        auto cert = keyutil::UnmarshalX509Certificate(req.pemencodedcertificate());
        if (!cert) {
          l_.Debug("Error parsing certificate from gateway",
                   slog::String("pem", req.pemencodedcertificate()),
                   logfields::Error(cert.error()));
          return errors::Fail(
              errors::Errorf("error parsing certificate from gateway: %w", cert.error()));
        }
        bool trusted = true;
        if (auto v = VerifyRdpTargetX509(*cert, l_); !v) {
          l_.Info("Host Key rejected", logfields::Error(v.error()));
          trusted = false;
        }
        RDPStreamRequest reply;
        reply.mutable_verify_target_x509_response()->set_trusted(trusted);
        reply.mutable_verify_target_x509_response()->set_id(req.id());
        if (auto s = answer(reply); !s) {
          return errors::Fail(errors::Errorf(
              "error sending certificate verification response to gateway: %w", s.error()));
        }
        break;
      }
      default:
        l_.Debug("unknown RDPStreamResponse message received",
                 slog::String("streamMsg", msg.ShortDebugString()));
        l_.Info("Received unknown message type. You may need to update your client");
        break;
    }
  }
}

errors::Status RDPStream::answer(const RDPStreamRequest& req) {
  bool none_waiting;
  {
    std::lock_guard lk(answers_mu_);
    if (!answer_error_.IsNil()) return errors::Fail(answer_error_);
    none_waiting = waiting_.empty();
  }
  // Recv is the only one to queue answers, so none can join the queue
  // meanwhile; one that waits goes first, in the order they were asked.
  if (none_waiting) {
    if (auto sent = call_->TrySend(req)) return *sent;
  }
  {
    std::lock_guard lk(answers_mu_);
    if (waiting_.size() >= kMaxWaitingAnswers) {
      return errors::Fail(
          errors::Errorf("%d answers wait for the gateway to read", int(waiting_.size())));
    }
    waiting_.push_back(req);
    if (!answerer_.joinable()) {
      if (auto st = conc::StartThreadInto(answerer_, [this] { answerLoop(); }); !st) {
        // Nothing can send it later: this answer fails, the stream goes on.
        waiting_.pop_back();
        return errors::Fail(st.error());
      }
    }
  }
  answers_cv_.notify_one();
  return {};
}

void RDPStream::answerLoop() {
  std::unique_lock lk(answers_mu_);
  for (;;) {
    answers_cv_.wait(lk, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    const RDPStreamRequest next = waiting_.front();
    lk.unlock();
    auto sent = call_->Send(next);  // waits its turn behind the data send
    lk.lock();
    waiting_.pop_front();
    if (!sent) {
      answer_error_ = sent.error();
      waiting_.clear();
      return;
    }
  }
}

RDPStream::~RDPStream() {
  {
    std::lock_guard lk(answers_mu_);
    stopping_ = true;
  }
  answers_cv_.notify_one();
  if (answerer_.joinable()) {
    call_->Cancel();  // a send that flow control holds ends with the call
    answerer_.join();
  }
}

errors::Status VerifyRdpTargetX509(const keyutil::Certificate& cert, const slog::Logger& l) {
  const std::string der = cert.Raw();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  const std::string fingerprint =
      text::Sprintf("sha256:%X", std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  l.Debug(text::Sprintf("RDP Server Certificate\n Issuer: %s\n DNS Names: %v\n Fingerprint: %s\n",
                        issuerCommonName(cert.get()), dnsNames(cert.get()), fingerprint));
  return {};
}

}  // namespace local::gwclient
