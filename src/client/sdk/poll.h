// The sleep between polls of a login or an enrolment, replaceable so that
// tests of the polling loops need no real time. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>

#include "ctx/ctx.h"

namespace client::sdk::detail {

// Sleeps d unless c ends first; true when c ended.
using PollWait = std::function<bool(const ctx::Context& c, std::chrono::nanoseconds d)>;

// The real sleep: waits on c, so a cancelled wait returns at once.
inline bool RealPollWait(const ctx::Context& c, std::chrono::nanoseconds d) { return c.WaitFor(d); }

}  // namespace client::sdk::detail
