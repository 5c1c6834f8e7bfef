// A bidirectional streaming call that keeps frames moving both ways without
// a thread waiting on each one: Write queues a message and returns (the
// write starts at once on the caller's thread when none is under way, else
// on the call's own thread as soon as the one before it is done), and
// messages are read ahead into a queue while the reader handles the last
// one. Both queues are bounded in bytes: a full send queue holds the writer
// back, a full receive queue stops reading, so the peer's flow control
// holds the sender. The messages on the wire are exactly the ones written,
// in order, each sent as soon as the stream can take it.
//
// The interface is the blocking stream's (Write, Read, WritesDone, Finish
// with the same meanings), so a call site changes only in how it opens the
// stream. The call runs on the library's asynchronous API with a completion
// queue and one thread of its own.
//
// Threads: one writer (Write, WritesDone) and one reader (Read) at a time,
// Finish and Cancel from any thread. Destroying an unfinished call cancels
// it; the destructor returns once the call's thread has ended.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "errors/errors.h"
#include "utils/ugrpc/client.h"

namespace utils::ugrpc {

// Bytes of messages a call holds each way: written but not yet taken by the
// library, and received but not yet read.
inline constexpr size_t kBidiQueueBytes = 1 << 20;

class BidiCall {
 public:
  struct Limits {
    size_t Send = kBidiQueueBytes;
    size_t Recv = kBidiQueueBytes;
  };

  // Starts method ("/package.Service/Method") on channel under call. Fails
  // only when the call's thread cannot be started.
  static errors::Result<std::unique_ptr<BidiCall>> Start(std::shared_ptr<grpc::Channel> channel,
                                                         const std::string& method,
                                                         std::unique_ptr<CallContext> call,
                                                         Limits limits);
  ~BidiCall();
  BidiCall(const BidiCall&) = delete;
  BidiCall& operator=(const BidiCall&) = delete;

  // Queues msg, waiting while the send queue is full. false when the call
  // can carry nothing more (it ended, or WritesDone came first); Finish
  // then tells why.
  bool Write(grpc::ByteBuffer msg);
  // The next message; false at the end of the stream (Finish gives its
  // status).
  bool Read(grpc::ByteBuffer* msg);
  // The next message when one has come already, without waiting; false
  // when none is queued (the end, too, is Read's to tell). For a reader
  // that gathers what has come before it hands it on.
  bool TryRead(grpc::ByteBuffer* msg);
  // Half-closes after every queued message; does not wait. false when the
  // call had ended already.
  bool WritesDone();
  // Waits for the call's end and gives its status (the same every time).
  grpc::Status Finish();
  grpc::ClientContext* Context() { return call_->get(); }

  // Takes a message on the call's own thread, without waiting: true when
  // it dealt with all of it, false to leave msg (possibly changed) for Read.
  using Taker = std::function<bool(grpc::ByteBuffer& msg)>;
  // Offers each message that comes while nothing is queued and the reader
  // holds no message (it is back in Read, or has not read yet) to take
  // before queueing it, so a reader that only hands messages on costs no
  // thread switch per message; the order stays the received one. An empty
  // take ends the offers; SetTaker returns once no take runs. Not to be
  // called from within a take.
  void SetTaker(Taker take);
  // For tests that must reach the state in which the next message is
  // offered to take: waits runs each time Read is about to wait with
  // nothing queued and no message held, on the reader's thread under the
  // call's lock, so it must not call into the call. Whatever comes after
  // it, until Read returns, is offered first.
  void SetReaderWaitsForTest(std::function<void()> waits);

 private:
  BidiCall(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<CallContext> call,
           Limits limits);
  void Drive();
  void PumpLocked();
  // Hands the reader the first queued message, if any.
  bool PopLocked(grpc::ByteBuffer* msg);
  // Queues a message received (true), giving it to the taker first when it
  // may (false when taken).
  bool ReceivedLocked(std::unique_lock<std::mutex>& lk, grpc::ByteBuffer& msg);

  const Limits limits_;
  std::shared_ptr<grpc::Channel> channel_;  // the call's, kept until it has ended
  std::unique_ptr<CallContext> call_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;

  std::mutex mu_;                     // everything below, and every operation on rw_
  std::condition_variable readable_;  // a message came, or the end
  std::condition_variable writable_;  // room in the send queue, or the end
  bool started_ = false;              // the start has completed
  bool dead_ = false;                 // the call carries nothing more
  // Writing.
  std::deque<grpc::ByteBuffer> out_;
  size_t out_bytes_ = 0;  // queued, and the write under way
  size_t writing_bytes_ = 0;
  bool writing_ = false;  // a write or the half-close is under way
  bool half_closed_ = false;
  bool writes_done_started_ = false;
  // Reading.
  grpc::ByteBuffer reading_msg_;
  bool reading_ = false;
  bool read_end_ = false;
  std::deque<grpc::ByteBuffer> in_;
  size_t in_bytes_ = 0;
  bool held_ = false;  // Read gave out a message and has not been called since
  Taker taker_;
  bool taking_ = false;  // taker_ runs, without mu_
  std::condition_variable took_;
  std::function<void()> reader_waits_;
  // The end.
  bool finish_wanted_ = false;
  bool finish_started_ = false;
  bool finished_ = false;
  bool shut_ = false;
  grpc::Status status_;
  std::thread driver_;
};

// A BidiCall carrying messages of type W out and R in (protobuf messages):
// encoded in Write, before it returns; a message that does not decode ends
// the call with status Internal.
template <class W, class R>
class ClientBidiStream {
 public:
  explicit ClientBidiStream(std::unique_ptr<BidiCall> call) : call_(std::move(call)) {}

  bool Write(const W& msg) {
    grpc::ByteBuffer bb;
    bool own = false;
    if (!grpc::SerializationTraits<W>::Serialize(msg, &bb, &own).ok()) return false;
    return call_->Write(std::move(bb));
  }
  bool Read(R* msg) {
    grpc::ByteBuffer bb;
    if (!call_->Read(&bb)) return false;
    return Decode(bb, msg);
  }
  // BidiCall::TryRead, decoded; a message that does not decode ends the
  // call as in Read, and the next Read tells it.
  bool TryRead(R* msg) {
    grpc::ByteBuffer bb;
    if (!call_->TryRead(&bb)) return false;
    return Decode(bb, msg);
  }
  bool WritesDone() { return call_->WritesDone(); }
  grpc::Status Finish() {
    grpc::Status st = call_->Finish();
    std::lock_guard lk(mu_);
    if (bad_message_) return grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode a message");
    return st;
  }
  grpc::ClientContext* Context() { return call_->Context(); }

  // BidiCall::SetTaker for decoded messages: a message take leaves is
  // encoded again as take left it. A message that does not decode is left
  // for Read, which ends the call.
  void SetTaker(std::function<bool(R& msg)> take) {
    if (!take) {
      call_->SetTaker({});
      return;
    }
    call_->SetTaker([this, take = std::move(take)](grpc::ByteBuffer& bb) {
      R msg;
      grpc::ByteBuffer copy(bb);  // decoding empties the buffer it reads
      if (!grpc::SerializationTraits<R>::Deserialize(&copy, &msg).ok()) return false;
      if (take(msg)) return true;
      bb.Clear();  // encoding wants an empty buffer
      bool own = false;
      if (!grpc::SerializationTraits<R>::Serialize(msg, &bb, &own).ok()) {
        // Part of it may be gone already: the stream cannot go on whole.
        {
          std::lock_guard lk(mu_);
          bad_message_ = true;
        }
        call_->Context()->TryCancel();
      }
      return false;
    });
  }
  void SetReaderWaitsForTest(std::function<void()> waits) {
    call_->SetReaderWaitsForTest(std::move(waits));
  }

 private:
  bool Decode(grpc::ByteBuffer& bb, R* msg) {
    if (grpc::SerializationTraits<R>::Deserialize(&bb, msg).ok()) return true;
    {
      std::lock_guard lk(mu_);
      bad_message_ = true;
    }
    call_->Context()->TryCancel();
    return false;
  }

  std::unique_ptr<BidiCall> call_;
  std::mutex mu_;
  bool bad_message_ = false;
};

// Opens a ClientBidiStream for method of the service named service (the
// generated Service::service_full_name()) on channel.
template <class W, class R>
errors::Result<std::unique_ptr<ClientBidiStream<W, R>>> OpenBidiStream(
    std::shared_ptr<grpc::Channel> channel, const std::string& service, const std::string& method,
    std::unique_ptr<CallContext> call, BidiCall::Limits limits = {}) {
  auto c =
      BidiCall::Start(std::move(channel), "/" + service + "/" + method, std::move(call), limits);
  if (!c) return errors::Fail(c.error());
  return std::make_unique<ClientBidiStream<W, R>>(std::move(*c));
}

}  // namespace utils::ugrpc
