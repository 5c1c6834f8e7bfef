// Change watch of the state file: the helper service tells the desktop app
// when the account list changes, also when another process saved it. Every
// save replaces state.json by a rename, so each save makes a new directory
// entry of that name; the watch hands over one empty Event per such entry.
// It does not read or compare the file.
//
// Events() starts a watch thread owned by the Watch; the reader takes
// events from the queue on its own thread until the queue closes. The watch
// ends when its context ends, when the watcher fails (logged as "File Watch
// failed") or when the Watch is destroyed; the queue is then closed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "conc/chan.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/state/state.h"
#include "sysfd/sysfd.h"

namespace local::state {

// One re-creation of the state file; its arrival is the whole message.
struct Event {};

class Watch {
 public:
  // Stops the watch threads and waits for them; closes the queue.
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Starts a watch thread and returns the queue it writes (unbuffered: each
  // event waits for the reader). Every call starts another thread on the
  // same watcher and queue. Fails (ErrThreadNotStarted) when no thread
  // can be started.
  errors::Result<std::shared_ptr<conc::Chan<Event>>> Events();

  // The state file watched.
  const std::string& StatePath() const { return st_.StatePath(); }

 private:
  friend errors::Result<std::unique_ptr<Watch>> Watcher(const ctx::Context& c);
  Watch(ctx::Context c, State st, sysfd::Fd inotify, sysfd::Fd stop);
  void Run();
  // Ends every watch thread and closes the queue; idempotent.
  void Close();

  ctx::Context ctx_;
  State st_;
  sysfd::Fd fsn_;   // inotify descriptor on the state file's directory
  sysfd::Fd stop_;  // eventfd that wakes the threads when the watch ends
  std::shared_ptr<conc::Chan<Event>> c_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

// A watch of the state file in the process-wide Data directory. Fails with
// LoadState's error (no watch is made), or with the system's error making
// the watcher or adding the directory ("inotify_add_watch <dir>: no such
// file or directory" when the Data directory does not exist).
errors::Result<std::unique_ptr<Watch>> Watcher(const ctx::Context& c);

}  // namespace local::state
