// Copier joins two byte streams, A and B, copying each into the other at
// once on two threads of its own. It keeps the first error of either
// direction (a closed connection counts as a plain end of stream), cancels
// its context as soon as one direction ends, and can close the write side
// of a destination whose source has ended (half-close). On a "session"
// channel that half-close waits briefly for the owner to relay the
// channel's exit status first, so the status is not lost behind the end of
// the stream.
//
// The owner creates both streams and calls, in this order: NewCopier,
// (raise WaitExitStatus to 1 for a session channel), CopyData, wait for
// Context to end or for WaitGroup to reach zero, CopierGetError, and
// finally CopierClose. Every operation is safe from any thread; the
// streams must allow one reader and one writer at once and a Close that
// wakes both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conc/reserve.h"
#include "conc/waitgroup.h"
#include "ctx/ctx.h"
#include "slog/slog.h"
#include "stream/stream.h"
#include "utils/once_error.h"

namespace utils {

inline constexpr std::string_view kSessionChannel = "session";
// The longest a session channel's half-close waits for the exit status.
inline constexpr std::chrono::milliseconds kExitStatusWait{100};

class Copier {
 public:
  Copier() = default;
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;
  // Closes the streams (as CopierClose) when copying was started, then
  // joins the copy threads.
  ~Copier();

  int64_t Id = 0;  // the owner's identifier, logged as "cid"
  slog::Logger Log;
  ctx::Context Context;  // ends when either direction ends, or on close
  ctx::CancelFunc CancelFunc;
  utils::OnceError OnceError;
  // Raised by 2 by CopyData and lowered as each direction ends; the owner
  // may raise and lower it for work of its own. Each direction lowers its
  // groups as its very last step, after its half-close and the cancel of
  // Context, so a waiter that sees a group fall sees those done as well.
  conc::WaitGroup WaitGroup;
  conc::WaitGroup WaitGroupAB;  // 1 while the copy from A into B runs
  conc::WaitGroup WaitGroupBA;  // 1 while the copy from B into A runs
  std::shared_ptr<stream::ReadWriteCloser> A;
  std::shared_ptr<stream::ReadWriteCloser> B;
  bool HalfClose = false;
  std::string chanType;
  // For a session channel the owner raises it to 1 before CopyData and
  // lowers it once the exit status has been relayed; WaitingDone records
  // that it has been lowered, so it is lowered only once.
  conc::WaitGroup WaitExitStatus;
  std::atomic<bool> WaitingDone{false};

 private:
  friend void CopyData(Copier& c, conc::ReservedThreads& threads);
  // Copies src into dst, then does the end-of-direction steps.
  void CopyOne(stream::ReadWriteCloser& dst, stream::ReadWriteCloser& src, bool into_a);
  void EndDirection(stream::ReadWriteCloser& dst, bool into_a);

  std::mutex threads_mu_;
  std::vector<std::jthread> threads_;
};

// A copier of a and b in a child of parent; nothing starts. Its logger is
// the default logger of this moment with "cid" (id) and "copier" (name).
std::unique_ptr<Copier> NewCopier(const ctx::Context& parent, int64_t id, bool half_close,
                                  std::string_view name, std::shared_ptr<stream::ReadWriteCloser> a,
                                  std::shared_ptr<stream::ReadWriteCloser> b,
                                  std::string_view chan_type);

// Starts the two copy threads (B into A first, then A into B) and returns.
// Called once per copier. A thread that cannot be started counts as its
// direction failing with that error, and both streams are closed.
void CopyData(Copier& c);
// The same on threads of threads while it has some (kCopyThreads for the
// two).
void CopyData(Copier& c, conc::ReservedThreads& threads);
inline constexpr size_t kCopyThreads = 2;

// Cancels the copier's context and closes A, then B; close failures are
// ignored. Running copies then end, as closed connections.
void CopierClose(Copier& c);

// The first error saved, or nil.
errors::Error CopierGetError(const Copier& c);

// Saves err (not nil) unless an error is saved already.
void CopierSaveError(Copier& c, const errors::Error& err);

}  // namespace utils
