#include "protocoldiag/protocoldiag.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace protocoldiag {
namespace {

using namespace std::chrono_literals;

TEST(ParseSettingsTest, ReadsVersionAndClampsTheInterval) {
  struct Case {
    std::optional<std::string> version, interval;
    bool enabled;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, 0s},
      {"v1", std::nullopt, true, 6h},
      {"  v1\t", "600", true, 600s},
      {"v1", " 120 ", true, 120s},
      {"v1", "0", true, 6h},
      {"v1", "-5", true, 6h},
      {"v1", "soon", true, 6h},
      {"v1", "12s", true, 6h},
      {"v1", "99999999999999999999", true, 6h},
      {"v1", "+90", true, 90s},
      {"v1", "30", true, 60s},
      {"v1", "60", true, 60s},
      {"v1", "604800", true, 604800s},
      {"v1", "1000000", true, 604800s},
      {"V1", "600", false, 0s},
      {"v2", "600", false, 0s},
      {"", "600", false, 0s},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.version) h.emplace_back("X-Vemo-Protocol-Diagnostics", *c.version);
    if (c.interval) h.emplace_back("X-Vemo-Protocol-Diagnostics-Interval", *c.interval);
    Settings s = ParseSettings(h);
    EXPECT_EQ(s.Enabled, c.enabled) << c.version.value_or("-") << " " << c.interval.value_or("-");
    EXPECT_EQ(s.Interval, c.want) << c.version.value_or("-") << " " << c.interval.value_or("-");
  }
}

TEST(ParseSettingsTest, NamesIgnoreCaseAndTheFirstValueCounts) {
  Headers h = {{"x-vemo-protocol-diagnostics", "v1"},
               {"X-VEMO-PROTOCOL-DIAGNOSTICS-INTERVAL", "3600"},
               {"X-Vemo-Protocol-Diagnostics-Interval", "7200"},
               {"X-Vemo-Protocol-Diagnostics", "v2"}};
  Settings s = ParseSettings(h);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Interval, 1h);
}

}  // namespace
}  // namespace protocoldiag
