#include "conc/chan.h"
#include "conc/once.h"

namespace conc {

const errors::Error& ErrClosed() {
  static const errors::Error e = errors::New("channel closed");
  return e;
}

Group::Group(const ctx::Context& parent) {
  auto [c, cancel] = ctx::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

void Group::Go(std::function<errors::Status()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    errors::Status st = task();
    if (!st) {
      std::lock_guard l(mu_);
      if (!first_) {
        first_ = st.error();
        if (cancel_) cancel_();
      }
    }
  });
}

void Group::JoinAll() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lock(mu_);
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

errors::Status Group::Wait() {
  JoinAll();
  if (cancel_) cancel_();
  std::lock_guard lock(mu_);
  if (first_) return errors::Fail(first_);
  return {};
}

}  // namespace conc
