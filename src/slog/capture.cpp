#include "slog/capture.h"

namespace slog {

errors::Status CaptureHandler::Handle(const Record& record) {
  {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  changed_.notify_all();
  return {};
}

std::vector<Record> CaptureHandler::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void CaptureHandler::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

bool CaptureHandler::WaitFor(const std::function<bool(const std::vector<Record>&)>& done,
                             std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return done(records_); });
}

}  // namespace slog
