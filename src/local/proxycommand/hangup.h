// The bridge's answer to a hang-up: ssh sends its ProxyCommand SIGHUP when
// it ends, and by default that kills the process wherever it is, possibly
// halfway through writing a file (a traffic log record, a known_hosts
// line). While a HangUpWatch lives, SIGHUP instead runs its callback (the
// bridge's cancellation) on a thread of the watch, so the bridge closes
// everything in order and the process ends normally.
//
// One watch at a time per process; made and destroyed on one thread.
#pragma once

#include <functional>
#include <thread>

#include "errors/errors.h"
#include "sysfd/sysfd.h"

namespace local::proxycommand {

class HangUpWatch {
 public:
  // Installs the SIGHUP handler. Fails with the system's error when the
  // pipe or the handler cannot be made; nothing is changed then.
  static errors::Result<std::unique_ptr<HangUpWatch>> Start(std::function<void()> on_hangup);
  // Restores the previous SIGHUP action and joins the thread.
  ~HangUpWatch();
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  HangUpWatch() = default;
  void Run();

  std::function<void()> on_hangup_;
  sysfd::Fd read_, write_;
  std::thread thread_;
};

}  // namespace local::proxycommand
