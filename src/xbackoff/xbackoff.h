// The named back-off policies of the program: how long to wait between
// polls of a lock, of enrolment and of rate-limited API calls. A policy
// never gives up by itself; the caller's context ends the waiting. Each
// call of a named constructor makes a fresh policy. A policy is used by one
// thread at a time; the caller hands it to the API client in the context
// under BackOffCtx.
#pragma once

#include <chrono>
#include <memory>
#include <random>

#include "ctx/ctx.h"

namespace xbackoff {

using Duration = std::chrono::nanoseconds;

struct Settings {
  Duration InitialInterval;
  Duration MaxInterval;
  double RandomizationFactor = 0.5;
  double Multiplier = 1.5;
  // Zero: no limit, the policy never answers "stop".
  Duration MaxElapsedTime = Duration::zero();
};

// An exponential back-off: each wait is drawn uniformly from the current
// interval minus and plus RandomizationFactor of it, after which the
// interval grows by Multiplier up to MaxInterval, where it stays.
class ExponentialBackOff {
 public:
  explicit ExponentialBackOff(const Settings& settings);

  // The next wait. Never negative, never "stop".
  Duration NextBackOff();
  // Starts the sequence again at the initial interval.
  void Reset();

  const Settings& settings() const { return settings_; }
  Duration CurrentInterval() const { return current_; }

 private:
  Settings settings_;
  Duration current_;
  std::mt19937_64 gen_;
};

// Rate-limit waits of resolution and connection-information calls:
// 5 s growing to 60 s.
std::shared_ptr<ExponentialBackOff> PlatformConcurrencyError();
// Server enrolment polls: 5 s growing to 600 s.
std::shared_ptr<ExponentialBackOff> ServerAPI();
// Device enrolment polls: 0.5 s growing to 10 s.
std::shared_ptr<ExponentialBackOff> HumanAPI();
// Waits for the local state lock: 0.1 s growing to 10 s.
std::shared_ptr<ExponentialBackOff> HumanLocal();

// The context key of the policy a caller hands to the API client:
//   ctx::WithValue<xbackoff::BackOffCtx>(c, xbackoff::PlatformConcurrencyError())
struct BackOffCtx {
  using Type = std::shared_ptr<ExponentialBackOff>;
};

}  // namespace xbackoff
