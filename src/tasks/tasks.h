// Background tasks of the helper service: enrolling, logging in, running a
// link. An RPC call adds a task and returns at once; the app follows the
// work through the task list and the change signal the Watch stream waits
// on. The Manager gives each task an id and a context of its own (a child
// of the manager's), starts it on a thread of its own once the manager
// runs, lists it until its Run returns, and cancels it on request.
//
// The change signal is an event made on demand and fired once: a watcher
// takes Updated(), reads what it reports, waits for the event, and repeats.
// A change while no signal is outstanding leaves no trace. At a task's end
// the signal fires before the task is removed, so a watcher reading the list
// at once may still see the task with its last status.
//
// Threads: every Manager member is safe from any thread; the lock is never
// held while a task's Init or Run runs.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conc/event.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "tasks/status/status.h"
#include "utils/ugrpc/server.h"

namespace vdk::config {
struct Config;
}
namespace local::state {
class State;
}
namespace client::sdk {
class TeamClient;
}

namespace tasks {

class Task {
 public:
  virtual ~Task() = default;
  // The embedded status, never a copy.
  virtual status::Status& GetStatus() = 0;
  // Prepares the task with its own context; called once, by Add, on the
  // caller's thread before the task is listed.
  virtual errors::Status Init(const ctx::Context& c) = 0;
  virtual std::string Name() { return GetStatus().Name(); }
  // Does the work; called once on a thread of its own; returns when the
  // work is done or the task's context has ended.
  virtual void Run() = 0;
};

// One listed task. Shared: Tasks() hands out the records themselves.
struct TaskInfo {
  std::string ID;
  std::shared_ptr<tasks::Task> Task;
  ctx::Context ctx;
  ctx::CancelFunc cfunc;
};

// Task ids: 32 letters a-z, A-Z.
inline constexpr size_t kTaskIDLength = 32;

class Manager {
 public:
  explicit Manager(ctx::Context c);
  // Cancels every task's context and joins every task thread.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Inits the task with a new child context, lists it, starts it when the
  // manager runs, signals a change. A failed Init is logged, cancels the
  // task's context and is returned; the task is never listed. So is a
  // start refused for want of a thread while the manager runs.
  errors::Result<std::string> Add(std::shared_ptr<Task> t);
  // Starts the listed tasks and from then on each added task at once;
  // returns when every started task has finished or the manager's context
  // ends (at once when nothing was started). A listed task that no thread
  // can be started for is logged, its context cancelled and it is listed
  // no more; the first such refusal is what Run returns (after the others
  // have finished). Called once.
  errors::Status Run();
  // Cancels the task's context; false when no task of that id is listed.
  // The task stays listed until its Run returns.
  bool CancelByID(const std::string& id);
  // The listed tasks, in no fixed order.
  std::vector<std::shared_ptr<TaskInfo>> Tasks();
  // The current change signal, made when there is none.
  std::shared_ptr<conc::Event> Updated();

 private:
  // Starts the task's thread when the manager runs; a refusal drops it.
  errors::Status StartLocked(const std::string& id);
  void Done(const std::string& id);
  void WasUpdated();
  void ReapLocked();

  ctx::Context ctx_;
  std::mutex mtx_;
  std::condition_variable idle_;
  int wg_ = 0;  // started task threads not yet finished
  std::map<std::string, std::shared_ptr<TaskInfo>> tasks_;
  bool running_ = false;
  std::shared_ptr<conc::Event> updated_;
  std::map<std::string, std::thread> threads_;  // by task id, while listed
  std::vector<std::thread> finished_;           // ended, to be joined
};

// A task that serves an RPC server on a listener until its context ends
// (also when serving stopped earlier). Ending it closes the listener only;
// the server itself is its owner's to stop.
class GrpcTask : public Task {
 public:
  GrpcTask(std::string name, std::shared_ptr<utils::ugrpc::Listener> l,
           std::shared_ptr<utils::ugrpc::Server> server);
  ~GrpcTask() override;
  status::Status& GetStatus() override { return status_; }
  errors::Status Init(const ctx::Context& c) override;
  void Run() override;
  // Closes the listener; harmless to repeat.
  void Close();

 private:
  status::Status status_;
  ctx::Context ctx_;
  std::shared_ptr<utils::ugrpc::Listener> listener_;
  std::shared_ptr<utils::ugrpc::Server> server_;
  ctx::Registration close_on_end_;
};

std::shared_ptr<Task> NewGrpcTask(std::string name, std::shared_ptr<utils::ugrpc::Listener> l,
                                  std::shared_ptr<utils::ugrpc::Server> server);

// What a task may ask of the helper.
class HelperServices {
 public:
  virtual ~HelperServices() = default;
  // The client configuration, loaded afresh.
  virtual errors::Result<std::shared_ptr<const vdk::config::Config>> GetConfig(
      const ctx::Context& c) = 0;
  // The account state, loaded afresh from the state file.
  virtual errors::Result<std::shared_ptr<local::state::State>> GetState(const ctx::Context& c) = 0;
  // An error dialog with this title and message in the desktop app.
  virtual errors::Status ModalError(const ctx::Context& c, const std::string& title,
                                    const std::string& message) = 0;
  // Asks the desktop app to open a terminal running the command.
  virtual errors::Status OpenTerminal(const ctx::Context& c, const std::string& command,
                                      const std::vector<std::string>& args) = 0;
  // An API client of the server for that account.
  virtual errors::Result<std::shared_ptr<client::sdk::TeamClient>> TeamClient(
      const ctx::Context& c, const std::string& account_id) = 0;
};

}  // namespace tasks
