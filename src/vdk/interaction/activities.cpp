/*
 * Keeps the one Activities object that the process asks its questions through, and the errors the
 * answers share. User fills an empty slot according to HasTTY, and later calls get the same object
 * until SetUser replaces it. The terminal test also decides whether browser opening is switched
 * off through the environment.
 */
#include "vdk/interaction/activities.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "browser/browser.h"
#include "text/sprintf.h"
#include "utils/url.h"
#include "vdk/interaction/console.h"
#include "vdk/interaction/noninteractive.h"

namespace vdk::interaction {

const errors::Error& ErrNonInteractiveMode() {
  static const errors::Error e = errors::New("non-interactive mode");
  return e;
}

const errors::Error& ErrChannelClosed() {
  static const errors::Error e = errors::New("could not interact with user - channel closed");
  return e;
}

const errors::Error& ErrNoResult() {
  static const errors::Error e = errors::New("no valid results received from user");
  return e;
}

const errors::Error& ErrUserCancelled() {
  static const errors::Error e = errors::New("action cancelled by user");
  return e;
}

errors::Error ErrInvalidUsernameChoice(std::string_view choice) {
  return errors::MakeWithMessage(InvalidUsernameChoice{std::string(choice)},
                                 text::Sprintf("invalid username choice: %q", choice));
}

namespace {

// mu guards impl. A null impl means that nothing is installed yet, so SetUser(nullptr) makes the
// next User call choose again.
struct Slot {
  std::mutex mu;
  std::shared_ptr<Activities> impl;
};

// Never destroyed: a console prompt may still be waiting on its terminal
// while the process exits, and its owner must not wait for it then.
Slot& TheSlot() {
  static Slot* const slot = new Slot;
  return *slot;
}

void DisableBrowser() { ::setenv(std::string(browser::kNoBrowserEnv).c_str(), "true", 1); }

}  // namespace

std::shared_ptr<Activities> User() {
  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  if (!slot.impl) {
    // HasTTY runs under the slot's lock, so it must not call User or SetUser, which would lock the
    // same mutex again.
    if (HasTTY()) {
      slot.impl = NewConsole();
    } else {
      slot.impl = NewNonInteractive();
      DisableBrowser();
    }
  }
  return slot.impl;
}

void SetUser(std::shared_ptr<Activities> impl) {
  Slot& slot = TheSlot();
  std::shared_ptr<Activities> old;
  {
    std::lock_guard lock(slot.mu);
    old = std::exchange(slot.impl, std::move(impl));
  }
  // old (a console waiting on its prompt, say) ends outside the lock.
}

bool HasTTY() {
  if (utils::IsNHIFlow()) return false;
  // O_NOCTTY keeps this probe from making the terminal the process's controlling one, and
  // O_CLOEXEC keeps the descriptor out of a program started meanwhile.
  const int fd = ::open(std::string(kTTYPath).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::shared_ptr<const local::browserlauncher::BrowserLauncher> BrowserLauncher() {
  // Tested on each call, while the launcher below is created once and shared.
  if (!HasTTY()) DisableBrowser();
  static const auto* const launcher =
      new std::shared_ptr<const local::browserlauncher::BrowserLauncher>(
          std::make_shared<local::browserlauncher::DefaultBrowserLauncher>());
  return *launcher;
}

}  // namespace vdk::interaction
