// The default relay of one channel pair of the bridge: two independent
// directions, each carrying data, standard error and channel requests from
// one leg to the other and closing its destination in a fixed order. The
// opened leg is the channel the bridge opened; the accepted leg the one the
// asking side opened. Direction 0 runs from the opened leg to the accepted
// one (recorded OUTGOING), direction 1 the other way (INCOMING).
//
// Each direction runs two threads: its request pump, and one that copies
// data and standard error together (whole packets, in the order they came,
// without copying their bytes) and then takes the closing step; direction 0
// runs on the caller's thread. Queued window-change requests are coalesced
// to the newest, and may be delayed by VDK_SSH_WINDOW_CHANGE_DELAY_MS.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "conc/reserve.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/proxycommand/leg.h"
#include "local/proxycommand/observer.h"

namespace local::proxycommand {

inline constexpr std::string_view kWindowChangeDelayEnv = "VDK_SSH_WINDOW_CHANGE_DELAY_MS";
// The longest a session direction waits after its data for an exit request
// that has not come yet before it sends EOF. What came on a leg goes on in
// the order it came (see Leg::AwaitTurn), but every request that has come
// by the time the EOF goes, an exit request after the EOF among them, goes
// ahead of the EOF however long its hand-off takes (Leg::AwaitAheadOfEOF),
// so that a peer closing on the EOF has the status.
inline constexpr std::chrono::milliseconds kExitRequestWait{50};

// The window-change delay a value of VDK_SSH_WINDOW_CHANGE_DELAY_MS gives:
// "" is none; otherwise a whole decimal number of milliseconds (an optional
// sign, no spaces), neither negative nor beyond what a signed 64-bit count
// of nanoseconds holds. Fails with the configuration error.
errors::Result<std::chrono::nanoseconds> ParseWindowChangeDelay(std::string_view value);

// The process's window-change delay setting, read from the environment on
// first use and kept.
std::pair<std::chrono::nanoseconds, errors::Error> WindowChangeDelay();

class Proxy2 {
 public:
  // Starts nothing. c is the bridge's context; observer is never null.
  Proxy2(std::string chan_type, int64_t id, ctx::Context c, std::shared_ptr<Leg> opened,
         std::shared_ptr<Leg> accepted, std::shared_ptr<RequestObserver> observer);

  // The threads Run starts besides the caller's: direction 1 and each
  // direction's request pump.
  static constexpr size_t kThreads = 3;

  // Relays until both directions have ended, each having closed its
  // destination. Returns direction 0's errors, else direction 1's, else
  // none; a direction's several errors are joined with "; ". A plain end
  // by a closed connection gives stream::ErrEOF. The threads come from
  // threads while it has some.
  errors::Status Run();
  errors::Status Run(conc::ReservedThreads& threads);

 private:
  std::string chan_type_;
  int64_t id_;
  ctx::Context ctx_;
  std::shared_ptr<Leg> opened_, accepted_;
  std::shared_ptr<RequestObserver> observer_;
};

}  // namespace local::proxycommand
