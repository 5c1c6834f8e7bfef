#include "tasks/tasks.h"

#include "conc/thread.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "utils/utils.h"

namespace tasks {

Manager::Manager(ctx::Context c) : ctx_(std::move(c)) {}

Manager::~Manager() {
  std::map<std::string, std::thread> live;
  {
    std::lock_guard lock(mtx_);
    for (auto& [id, info] : tasks_) info->cfunc();
    live = std::move(threads_);
    threads_.clear();
  }
  for (auto& [id, t] : live) t.join();
  std::lock_guard lock(mtx_);
  ReapLocked();
}

errors::Result<std::string> Manager::Add(std::shared_ptr<Task> t) {
  std::string id = utils::RandString(kTaskIDLength);
  auto [c, cancel] = ctx::WithCancel(ctx_);
  if (auto st = t->Init(c); !st) {
    slog::Default().Error("failed to init task during add", logfields::Error(st.error()),
                          slog::String("task", t->Name()));
    cancel();
    return errors::Fail(st.error());
  }
  errors::Status started;
  {
    std::lock_guard lock(mtx_);
    tasks_[id] = std::make_shared<TaskInfo>(TaskInfo{id, std::move(t), c, cancel});
    started = StartLocked(id);
  }
  // Refused, it was never seen listed: as a failed Init, no change to show.
  if (!started) return errors::Fail(started.error());
  WasUpdated();
  return id;
}

errors::Status Manager::StartLocked(const std::string& id) {
  ReapLocked();
  if (!running_) return {};
  auto it = tasks_.find(id);
  if (it == tasks_.end() || threads_.contains(id)) return {};
  std::shared_ptr<TaskInfo> info = it->second;
  auto started = conc::StartThread([this, info] {
    info->Task->Run();
    WasUpdated();
    Done(info->ID);
  });
  if (!started) {
    // This task alone does not run: it is listed no more, and whoever
    // started it is told.
    slog::Default().Error("no thread to run a task", logfields::Error(started.error()),
                          slog::String("task", info->Task->Name()));
    info->cfunc();
    tasks_.erase(it);
    return errors::Fail(errors::Errorf("starting the task: %w", started.error()));
  }
  ++wg_;
  threads_.emplace(id, std::move(*started));
  return {};
}

void Manager::Done(const std::string& id) {
  std::lock_guard lock(mtx_);
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    it->second->cfunc();
    tasks_.erase(it);
  }
  // Our own thread cannot join itself; the next start or the destructor
  // does. When the destructor has taken it already, it joins it.
  if (auto t = threads_.find(id); t != threads_.end()) {
    finished_.push_back(std::move(t->second));
    threads_.erase(t);
  }
  if (--wg_ == 0) idle_.notify_all();
}

void Manager::ReapLocked() {
  // Threads here have left Done and only return: joining is brief.
  for (std::thread& t : finished_) t.join();
  finished_.clear();
}

errors::Status Manager::Run() {
  ctx::Registration wake = ctx_.OnDone([this] {
    std::lock_guard lock(mtx_);
    idle_.notify_all();
  });
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mtx_);
    running_ = true;
    for (const auto& [id, info] : tasks_) ids.push_back(id);
  }
  errors::Error refused;
  for (const std::string& id : ids) {
    std::lock_guard lock(mtx_);
    if (auto st = StartLocked(id); !st && !refused) refused = st.error();
  }
  // A task that could not start has left the list.
  if (refused) WasUpdated();
  {
    std::unique_lock lock(mtx_);
    idle_.wait(lock, [&] { return wg_ == 0 || ctx_.Done(); });
  }
  if (refused) return errors::Fail(refused);
  return {};
}

bool Manager::CancelByID(const std::string& id) {
  std::lock_guard lock(mtx_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  it->second->cfunc();
  return true;
}

std::vector<std::shared_ptr<TaskInfo>> Manager::Tasks() {
  std::lock_guard lock(mtx_);
  std::vector<std::shared_ptr<TaskInfo>> out;
  out.reserve(tasks_.size());
  for (const auto& [id, info] : tasks_) out.push_back(info);
  return out;
}

std::shared_ptr<conc::Event> Manager::Updated() {
  std::lock_guard lock(mtx_);
  if (!updated_) updated_ = std::make_shared<conc::Event>();
  return updated_;
}

void Manager::WasUpdated() {
  std::lock_guard lock(mtx_);
  if (updated_) {
    updated_->Fire();
    updated_.reset();
  }
}

}  // namespace tasks
