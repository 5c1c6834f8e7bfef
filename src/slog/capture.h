// A handler for tests: keeps every record in memory so a test can check what
// was logged. Safe to log into from many threads while a test reads or waits.
//
//   auto capture = std::make_shared<slog::CaptureHandler>();
//   slog::Logger logger(capture);
//   ... code under test logs through logger ...
//   auto records = capture->Records();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "slog/slog.h"

namespace slog {

class CaptureHandler : public Handler {
 public:
  explicit CaptureHandler(Level min_level = Level::kDebug) : min_level_(min_level) {}

  bool Enabled(Level level) const override { return level >= min_level_; }
  // Never fails.
  errors::Status Handle(const Record& record) override;

  // A copy of the records kept so far, oldest first.
  std::vector<Record> Records() const;
  void Clear();

  // Waits until the records kept so far satisfy done, or the bound passes.
  // Returns whether done was satisfied.
  bool WaitFor(const std::function<bool(const std::vector<Record>&)>& done,
               std::chrono::milliseconds bound);

 private:
  const Level min_level_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Record> records_;
};

// Makes a CaptureHandler the process-wide logger's while it lives, and
// puts the one before it back at the end.
class CapturedDefault {
 public:
  explicit CapturedDefault(Level min_level = Level::kDebug)
      : capture(std::make_shared<CaptureHandler>(min_level)), saved_(Default()) {
    SetDefault(Logger(capture));
  }
  ~CapturedDefault() { SetDefault(saved_); }
  CapturedDefault(const CapturedDefault&) = delete;
  CapturedDefault& operator=(const CapturedDefault&) = delete;

  const std::shared_ptr<CaptureHandler> capture;

 private:
  Logger saved_;
};

}  // namespace slog
