#include "xbackoff/xbackoff.h"

#include <algorithm>

namespace xbackoff {

using namespace std::chrono_literals;

ExponentialBackOff::ExponentialBackOff(const Settings& settings)
    : settings_(settings), current_(settings.InitialInterval), gen_(std::random_device{}()) {}

void ExponentialBackOff::Reset() { current_ = settings_.InitialInterval; }

Duration ExponentialBackOff::NextBackOff() {
  const double current = static_cast<double>(current_.count());
  const double delta = settings_.RandomizationFactor * current;
  std::uniform_real_distribution<double> dist(current - delta, current + delta);
  const double wait = std::max(0.0, dist(gen_));

  const double max = static_cast<double>(settings_.MaxInterval.count());
  if (current >= max / settings_.Multiplier) {
    current_ = settings_.MaxInterval;
  } else {
    current_ = Duration(static_cast<Duration::rep>(current * settings_.Multiplier));
  }
  return Duration(static_cast<Duration::rep>(wait));
}

namespace {
std::shared_ptr<ExponentialBackOff> Make(Duration initial, Duration max) {
  return std::make_shared<ExponentialBackOff>(
      Settings{.InitialInterval = initial, .MaxInterval = max});
}
}  // namespace

std::shared_ptr<ExponentialBackOff> PlatformConcurrencyError() { return Make(5s, 60s); }
std::shared_ptr<ExponentialBackOff> ServerAPI() { return Make(5s, 600s); }
std::shared_ptr<ExponentialBackOff> HumanAPI() { return Make(500ms, 10s); }
std::shared_ptr<ExponentialBackOff> HumanLocal() { return Make(100ms, 10s); }

}  // namespace xbackoff
