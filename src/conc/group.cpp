#include "conc/group.h"

#include <string>
#include <system_error>

namespace conc {

Group::Group(const ctx::Context& parent) {
  auto [c, cancel] = ctx::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

void Group::Go(std::function<errors::Status()> task) {
  try {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, task = std::move(task)] {
      if (errors::Status st = task(); !st) Fail(st.error());
    });
  } catch (const std::system_error& e) {
    // No thread to run it (out of threads or memory): the task fails.
    Fail(errors::Errorf("starting a task: %s", std::string(e.what())));
  }
}

void Group::Fail(const errors::Error& err) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!first_) {
      first_ = err;
      first = true;
    }
  }
  // Unlocked: cancelling runs the context's callbacks, which may start tasks.
  if (first && cancel_) cancel_();
}

void Group::JoinAll() {
  // Tasks may start tasks: join until a round finds none left.
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    if (ts.empty()) return;
    for (auto& t : ts) t.join();
  }
}

errors::Status Group::Wait() {
  JoinAll();
  if (cancel_) cancel_();
  std::lock_guard lock(mu_);
  if (first_) return errors::Fail(first_);
  return {};
}

}  // namespace conc
