#include "conc/reserve.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "conc/thread.h"

namespace conc {

struct ReservedThreads::State {
  // Where a parked thread waits for its work; handed with none, it ends.
  struct Parking {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> work;
    bool handed = false;

    void Hand(std::function<void()> f) {
      {
        std::lock_guard lock(mu);
        work = std::move(f);
        handed = true;
      }
      cv.notify_one();
    }
  };
  struct Parked {
    std::shared_ptr<Parking> parking;
    std::jthread thread;
  };
  mutable std::mutex mu;
  std::vector<Parked> parked;

  ~State() {
    for (Parked& p : parked) p.parking->Hand(nullptr);
    // Each jthread joins as it goes.
  }
};

ReservedThreads::ReservedThreads() : s_(std::make_unique<State>()) {}
ReservedThreads::ReservedThreads(ReservedThreads&&) noexcept = default;
ReservedThreads::~ReservedThreads() = default;

errors::Result<ReservedThreads> ReservedThreads::Reserve(size_t n) {
  ReservedThreads r;
  r.s_->parked.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto parking = std::make_shared<State::Parking>();
    auto t = StartThread<std::jthread>([parking] {
      std::function<void()> work;
      {
        std::unique_lock lock(parking->mu);
        parking->cv.wait(lock, [&] { return parking->handed; });
        work = std::move(parking->work);
      }
      if (work) work();
    });
    if (!t) return errors::Fail(t.error());
    r.s_->parked.push_back({std::move(parking), std::move(*t)});
  }
  return r;
}

errors::Result<std::jthread> ReservedThreads::Start(std::function<void()> f) {
  State::Parked p;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->parked.empty()) {
      p = std::move(s_->parked.back());
      s_->parked.pop_back();
    }
  }
  if (!p.parking) return StartThread<std::jthread>(std::move(f));
  p.parking->Hand(std::move(f));
  return std::move(p.thread);
}

size_t ReservedThreads::Left() const {
  std::lock_guard lock(s_->mu);
  return s_->parked.size();
}

}  // namespace conc
