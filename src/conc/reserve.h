// Threads secured ahead of their work. Work that must not begin unless it
// can be carried through (a relay whose far side acts on what it is sent:
// a command that runs once it arrives) starts every thread it will need
// first, each parked until it is handed its part: when one cannot be had,
// nothing has begun and the work can be refused whole. Safe from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "errors/errors.h"

namespace conc {

class ReservedThreads {
 public:
  // None reserved: each Start starts a thread of its own.
  ReservedThreads();
  // n threads, started now (StartThread) and parked. Fails with the
  // refused start's error; those already started then end unused.
  static errors::Result<ReservedThreads> Reserve(size_t n);
  // A moved-from reserve is only destroyed.
  ReservedThreads(ReservedThreads&&) noexcept;
  ReservedThreads& operator=(ReservedThreads&&) = delete;
  // The threads never handed work end, and are joined here.
  ~ReservedThreads();

  // Runs f on a reserved thread, or on a new one when none is left, which
  // may fail as StartThread does (f is then not run). The thread is the
  // caller's to join.
  errors::Result<std::jthread> Start(std::function<void()> f);
  // Reserved threads not yet handed work.
  size_t Left() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace conc
