#include "testing/fake_broker.h"

#include <grpcpp/alarm.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "crypto/crypto.h"
#include "ossl/ossl.h"
#include "tunnel.grpc.pb.h"
#include "utils/ugrpc/server.h"

namespace vdktest {

namespace {

// Echoed frames waiting for their write.
constexpr size_t kEchoQueue = 256;

// Seals password for the holder of pub: the wrapped session key and the
// IV || AES-128-CBC ciphertext || 16-byte tag form.
std::pair<std::string, std::string> Seal(EVP_PKEY* pub, const std::string& password,
                                         const FakeBrokerOptions& o) {
  const size_t key_size = o.session_key_size == 0 ? 32 : o.session_key_size;
  std::string session = *ossl::RandomBytes(key_size);
  std::string full = session.size() == 32 ? session : *ossl::RandomBytes(32);
  auto aead = crypto::detail::CheapAEAD::New(crypto::detail::SwapKeyHalves(full));
  std::string sealed = *aead->Seal(*ossl::RandomBytes(16), password);
  if (o.bad_tag) sealed.back() = char(sealed.back() ^ 1);
  return {*ossl::RSAOAEP256Encrypt(pub, session), sealed};
}

std::string Metadata(const grpc::ServerContextBase& sc, const std::string& key) {
  auto it = sc.client_metadata().find(key);
  if (it == sc.client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

// TransportRDP runs on the asynchronous API, every stream on one thread of
// its own that also polls the connections: the echo of one frame is written
// while the next ones are read, as a broker keeps many frames in flight, and
// a frame costs no hand-over between the library's threads. (The callback
// API runs each callback on one of a pool of threads that wake each other
// in turn, several per frame, which a client's round trip would pay for.)
struct FakeBroker::Impl
    : public ::tunnel::RDPTunnel::WithAsyncMethod_TransportRDP<::tunnel::RDPTunnel::Service> {
  FakeBrokerOptions opts;
  std::unique_ptr<utils::ugrpc::Server> server;
  std::unique_ptr<utils::ugrpc::Listener> listener;
  std::thread serving;
  std::thread streaming;  // drives the completion queue of TransportRDP
  grpc::Alarm stop;       // tells streaming to shut the queue down

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<BrokerCall> calls;
  std::vector<std::vector<BrokerFrame>> streams;
  int half_closed = 0;

  // Records the call; the leaf the connection showed, or null.
  X509* Record(grpc::ServerContextBase* sc, const std::string& method,
               bool password_login = false) {
    auto info = server->AuthInfoOf(*sc);
    X509* leaf = info && !info->State.PeerCertificates.empty()
                     ? info->State.PeerCertificates[0].get()
                     : nullptr;
    std::lock_guard lk(mu);
    calls.push_back({method, Metadata(*sc, "user-agent"),
                     leaf ? utils::ugrpc::DER(leaf) : std::string(), password_login});
    changed.notify_all();
    return leaf;
  }

  grpc::Status CreateSession(grpc::ServerContext* sc, const ::tunnel::CreateSessionRequest* req,
                             ::tunnel::CreateSessionResponse* resp) override {
    X509* leaf = Record(sc, "CreateSession", req->passwordlogin());
    if (leaf == nullptr) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no client certificate");
    }
    resp->set_sessionid(opts.session_id);
    resp->set_domain(opts.domain);
    if (opts.type) {
      resp->set_type(static_cast<::tunnel::PasswordEncryptType>(*opts.type));
      return grpc::Status::OK;
    }
    auto [key, sealed] = Seal(X509_get0_pubkey(leaf), opts.password, opts);
    resp->set_key(key);
    resp->set_password(sealed);
    return grpc::Status::OK;
  }

  grpc::Status GetRDPServerCert(grpc::ServerContext* sc, const ::tunnel::RDPServerCertRequest*,
                                ::tunnel::RDPServerCertResponse* resp) override {
    Record(sc, "GetRDPServerCert");
    resp->set_fingerprint(opts.fingerprint);
    return grpc::Status::OK;
  }

  class Echo;
  // One pending operation of a stream; its tag on the queue.
  struct Op {
    enum Kind { kStart, kRead, kWrite, kFinish } kind;
    Echo* echo;
  };
  // The stop alarm's tag.
  Op stop_op{Op::kFinish, nullptr};
  bool stopping = false;  // streaming's only

  // Echoes every frame's data. One write is under way at a time; frames
  // read meanwhile wait in a bounded queue, past which reading pauses.
  // Lives on the streaming thread only, until its last operation is back.
  class Echo {
   public:
    explicit Echo(Impl& b) : b_(b), rw_(&sc_) {}

    // Waits for the next stream.
    void Request() {
      pending_++;
      b_.RequestTransportRDP(&sc_, &rw_, b_.server->Queue(0), b_.server->Queue(0), &start_);
    }

    // An operation came back; false once the stream is done with (delete
    // it).
    bool Done(Op::Kind kind, bool ok) {
      pending_--;
      switch (kind) {
        case Op::kStart:
          // Refused once the server is shut down; a call that came just
          // before is cancelled by it.
          if (!ok || b_.stopping) return false;
          (new Echo(b_))->Request();
          Begin();
          break;
        case Op::kRead:
          reading_ = false;
          if (!ok) {
            client_done_ = true;
          } else {
            if (b_.opts.record_frames) {
              std::lock_guard bl(b_.mu);
              b_.streams[index_].push_back({in_.data(), in_.sessionid()});
            }
            out_.push_back(std::move(*in_.mutable_data()));
            if (b_.opts.drop_after_frames > 0 && ++n_ >= b_.opts.drop_after_frames) {
              dropping_ = true;
            }
          }
          break;
        case Op::kWrite:
          writing_ = false;
          if (!ok) broken_ = true;
          break;
        case Op::kFinish:
          break;
      }
      if (b_.stopping) broken_ = true;
      Pump();
      End();
      return pending_ > 0 || !ended_;
    }

   private:
    void Begin() {
      b_.Record(&sc_, "TransportRDP");
      if (b_.opts.refuse_transport) {
        Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no stream for you"));
        return;
      }
      std::lock_guard lk(b_.mu);
      index_ = b_.streams.size();
      b_.streams.emplace_back();
    }

    void Pump() {
      if (ended_ || broken_) return;
      if (!writing_ && !out_.empty()) {
        msg_.set_data(std::move(out_.front()));
        out_.pop_front();
        writing_ = true;
        // With more echoes queued behind it, this one may wait in the
        // library for them, and the last of a burst takes all with it.
        grpc::WriteOptions opts;
        if (!out_.empty()) opts.set_buffer_hint();
        pending_++;
        rw_.Write(msg_, opts, &write_);
      }
      if (!reading_ && !client_done_ && !dropping_ && out_.size() < kEchoQueue) {
        reading_ = true;
        pending_++;
        rw_.Read(&in_, &read_);
      }
    }

    void End() {
      if (ended_ || writing_) return;
      if (broken_) {
        // A stream cut off (or the broker stopping): nothing more is sent.
        if (b_.stopping) {
          ended_ = true;
          return;
        }
        Finish(grpc::Status::OK);
      } else if (dropping_ && out_.empty()) {
        Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "broker dropped the stream"));
      } else if (client_done_ && out_.empty()) {
        {
          std::lock_guard bl(b_.mu);
          b_.half_closed++;
          b_.changed.notify_all();
        }
        Finish(grpc::Status::OK);
      }
    }

    void Finish(grpc::Status st) {
      ended_ = true;
      pending_++;
      rw_.Finish(st, &finish_);
    }

    Impl& b_;
    grpc::ServerContext sc_;
    grpc::ServerAsyncReaderWriter<::tunnel::TransportData, ::tunnel::TransportData> rw_;
    Op start_{Op::kStart, this}, read_{Op::kRead, this}, write_{Op::kWrite, this},
        finish_{Op::kFinish, this};
    int pending_ = 0;
    size_t index_ = 0;
    ::tunnel::TransportData in_, msg_;
    std::deque<std::string> out_;
    int n_ = 0;
    bool writing_ = false, reading_ = false;
    bool client_done_ = false, dropping_ = false, broken_ = false, ended_ = false;
  };

  // The streaming thread: every TransportRDP operation comes back here.
  void Stream() {
    grpc::ServerCompletionQueue* q = server->Queue(0);
    (new Echo(*this))->Request();
    void* tag = nullptr;
    bool ok = false;
    while (q->Next(&tag, &ok)) {
      auto* op = static_cast<Op*>(tag);
      if (op == &stop_op) {
        // The server is shut down, so every call's operations come back.
        stopping = true;
        q->Shutdown();
        continue;
      }
      if (!op->echo->Done(op->kind, ok)) delete op->echo;
    }
  }

  grpc::Status RunPsScript(grpc::ServerContext* sc, const ::tunnel::ExecutionRequest* req,
                           grpc::ServerWriter<::tunnel::ExecutionMsg>* w) override {
    Record(sc, "RunPsScript");
    ::tunnel::ExecutionMsg m;
    m.mutable_executionbeginning();
    w->Write(m);
    m.mutable_stdoutbytes()->set_stdout(req->scriptname() + ":" + std::to_string(req->args_size()));
    w->Write(m);
    m.mutable_executioncompleted()->set_exitcode(3);
    w->Write(m);
    return grpc::Status::OK;
  }
};

FakeBroker::FakeBroker(FakeBrokerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  auto pair = utils::ugrpc::X509KeyPair(impl_->opts.cert_chain_pem, impl_->opts.key_pem);
  if (!pair) {
    ADD_FAILURE() << "fake broker key pair: " << pair.error().Message();
    return;
  }
  utils::ugrpc::Config cfg;
  cfg.Certificates.push_back(*pair);
  cfg.ClientAuthMode = utils::ugrpc::ClientAuth::kRequireAny;
  utils::ugrpc::ServerOptions so;
  so.Creds = utils::ugrpc::NewTLSWithALPNDisabled(&cfg);
  so.CompletionQueues = 1;
  auto server = utils::ugrpc::Server::New({impl_.get()}, std::move(so));
  auto l = utils::ugrpc::ListenTCP("127.0.0.1:0");
  if (!server || !l) {
    ADD_FAILURE() << "fake broker: cannot serve";
    return;
  }
  impl_->server = std::move(*server);
  impl_->listener = std::move(*l);
  addr_ = impl_->listener->Addr();
  impl_->streaming = std::thread([impl = impl_.get()] { impl->Stream(); });
  impl_->serving = std::thread(
      [impl = impl_.get()] { (void)impl->server->Serve(ctx::Background(), *impl->listener); });
}

FakeBroker::~FakeBroker() {
  if (!impl_->server) return;
  impl_->server->Shutdown();
  if (impl_->serving.joinable()) impl_->serving.join();
  // The queue is shut down on its own thread, after which nothing is
  // started on it.
  impl_->stop.Set(impl_->server->Queue(0), std::chrono::system_clock::now(), &impl_->stop_op);
  impl_->streaming.join();
}

std::vector<BrokerCall> FakeBroker::Calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->calls;
}

std::vector<std::vector<BrokerFrame>> FakeBroker::Streams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams;
}

int FakeBroker::HalfClosed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->half_closed;
}

bool FakeBroker::WaitHalfClosed(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, bound, [&] { return impl_->half_closed >= n; });
}

}  // namespace vdktest
