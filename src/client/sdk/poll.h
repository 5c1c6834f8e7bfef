// The wait between polls of a login, an enrolment or an MFA approval,
// replaceable so that tests of the polling loops need no real time. Safe
// from any thread.
#pragma once

#include <chrono>
#include <functional>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace client::sdk::detail {

// Waits d; returns c's error, at once, when c ends first.
using PollWait = std::function<errors::Status(const ctx::Context& c, std::chrono::nanoseconds d)>;

// The real wait.
inline errors::Status RealPollWait(const ctx::Context& c, std::chrono::nanoseconds d) {
  return ctx::Sleep(c, d);
}

}  // namespace client::sdk::detail
