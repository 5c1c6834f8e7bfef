#include "utils/ugrpc/bidi.h"

#include <cstdint>
#include <utility>

#include "conc/thread.h"

namespace utils::ugrpc {

namespace {

// Each operation is its own tag: a call has at most one of each kind
// under way, on a completion queue of its own.
enum class Op : intptr_t { kStart = 1, kRead, kWrite, kWritesDone, kFinish };

void* Tag(Op op) { return reinterpret_cast<void*>(static_cast<intptr_t>(op)); }

}  // namespace

BidiCall::BidiCall(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<CallContext> call,
                   Limits limits)
    : limits_(limits), channel_(std::move(channel)), call_(std::move(call)) {}

errors::Result<std::unique_ptr<BidiCall>> BidiCall::Start(std::shared_ptr<grpc::Channel> channel,
                                                          const std::string& method,
                                                          std::unique_ptr<CallContext> call,
                                                          Limits limits) {
  std::unique_ptr<BidiCall> b(new BidiCall(std::move(channel), std::move(call), limits));
  grpc::GenericStub stub(b->channel_);
  b->rw_ = stub.PrepareCall(b->call_->get(), method, &b->cq_);
  auto driver = conc::StartThread([p = b.get()] { p->Drive(); });
  if (!driver) {
    // Nothing was started: the queue has no operation to drain.
    b->cq_.Shutdown();
    void* tag;
    bool ok;
    while (b->cq_.Next(&tag, &ok)) {
    }
    b->shut_ = true;
    return errors::Fail(errors::Errorf("grpc: starting a stream: %w", driver.error()));
  }
  b->driver_ = std::move(*driver);
  {
    std::lock_guard lk(b->mu_);
    b->rw_->StartCall(Tag(Op::kStart));
  }
  return b;
}

BidiCall::~BidiCall() {
  {
    std::lock_guard lk(mu_);
    if (!finished_ && !shut_) {
      call_->get()->TryCancel();
      finish_wanted_ = true;
      PumpLocked();
    }
  }
  if (driver_.joinable()) driver_.join();
}

void BidiCall::PumpLocked() {
  if (!started_ || finished_) return;
  if (!writing_ && !dead_) {
    if (!out_.empty()) {
      writing_bytes_ = out_.front().Length();
      // With more queued behind it a message may wait in the library for
      // them (its write completes at once, the next one starts); the last
      // of a burst goes out with all before it. A lone message is never
      // held.
      grpc::WriteOptions opts;
      if (out_.size() > 1) opts.set_buffer_hint();
      rw_->Write(out_.front(), opts, Tag(Op::kWrite));
      out_.pop_front();
      writing_ = true;
    } else if (half_closed_ && !writes_done_started_) {
      writes_done_started_ = true;
      writing_ = true;
      rw_->WritesDone(Tag(Op::kWritesDone));
    }
  }
  // Reading goes on after the end is asked for: the status comes only once
  // every message before it has been taken.
  if (!reading_ && !read_end_ && in_bytes_ < limits_.Recv) {
    reading_ = true;
    rw_->Read(&reading_msg_, Tag(Op::kRead));
  }
  if ((dead_ || finish_wanted_) && !finish_started_) {
    finish_started_ = true;
    rw_->Finish(&status_, Tag(Op::kFinish));
  }
}

void BidiCall::Drive() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
    std::unique_lock lk(mu_);
    const bool was_dead = dead_;
    const Op op = static_cast<Op>(reinterpret_cast<intptr_t>(tag));
    bool queued = false;  // a message for the reader
    switch (op) {
      case Op::kStart:
        started_ = true;
        if (!ok) dead_ = true;
        break;
      case Op::kRead:
        reading_ = false;
        if (ok) {
          grpc::ByteBuffer msg;
          msg.Swap(&reading_msg_);
          queued = ReceivedLocked(lk, msg);
        } else {
          read_end_ = true;
          dead_ = true;
        }
        break;
      case Op::kWrite:
        writing_ = false;
        out_bytes_ -= writing_bytes_;
        writing_bytes_ = 0;
        if (!ok) dead_ = true;
        break;
      case Op::kWritesDone:
        writing_ = false;
        if (!ok) dead_ = true;
        break;
      case Op::kFinish:
        finished_ = true;
        dead_ = true;
        break;
    }
    PumpLocked();
    // Each side is woken only for what it waits on.
    if (queued || (op == Op::kRead && !ok) || op == Op::kFinish || dead_ != was_dead) {
      readable_.notify_all();
    }
    if (op == Op::kWrite || op == Op::kFinish || dead_ != was_dead) writable_.notify_all();
    if (finished_ && !reading_ && !writing_ && !shut_) {
      shut_ = true;
      cq_.Shutdown();
    }
  }
}

bool BidiCall::ReceivedLocked(std::unique_lock<std::mutex>& lk, grpc::ByteBuffer& msg) {
  if (taker_ && in_.empty() && !held_) {
    // The next message is read meanwhile; its completion comes to this
    // thread only after this one is dealt with.
    PumpLocked();
    taking_ = true;
    lk.unlock();
    const bool taken = taker_(msg);
    lk.lock();
    taking_ = false;
    took_.notify_all();
    if (taken) return false;
  }
  in_bytes_ += msg.Length();
  in_.emplace_back().Swap(&msg);
  return true;
}

void BidiCall::SetTaker(Taker take) {
  std::unique_lock lk(mu_);
  took_.wait(lk, [&] { return !taking_; });
  taker_ = std::move(take);
}

void BidiCall::SetReaderWaitsForTest(std::function<void()> waits) {
  std::lock_guard lk(mu_);
  reader_waits_ = std::move(waits);
}

bool BidiCall::Write(grpc::ByteBuffer msg) {
  std::unique_lock lk(mu_);
  writable_.wait(lk, [&] { return dead_ || half_closed_ || out_bytes_ < limits_.Send; });
  if (dead_ || half_closed_) return false;
  out_bytes_ += msg.Length();
  out_.push_back(std::move(msg));
  PumpLocked();
  return true;
}

bool BidiCall::PopLocked(grpc::ByteBuffer* msg) {
  if (in_.empty()) return false;
  in_bytes_ -= in_.front().Length();
  *msg = std::move(in_.front());
  in_.pop_front();
  held_ = true;
  PumpLocked();
  return true;
}

bool BidiCall::Read(grpc::ByteBuffer* msg) {
  std::unique_lock lk(mu_);
  held_ = false;
  const auto ready = [&] { return !in_.empty() || read_end_ || (finished_ && !reading_); };
  if (reader_waits_ && !ready()) reader_waits_();
  readable_.wait(lk, ready);
  return PopLocked(msg);
}

bool BidiCall::TryRead(grpc::ByteBuffer* msg) {
  std::lock_guard lk(mu_);
  return PopLocked(msg);
}

bool BidiCall::WritesDone() {
  std::lock_guard lk(mu_);
  if (dead_) return false;
  half_closed_ = true;
  PumpLocked();
  return true;
}

grpc::Status BidiCall::Finish() {
  std::unique_lock lk(mu_);
  finish_wanted_ = true;
  PumpLocked();
  readable_.wait(lk, [&] { return finished_; });
  return status_;
}

}  // namespace utils::ugrpc
