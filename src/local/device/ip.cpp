#include <algorithm>

#include "fmt/format.h"
#include "local/device/platform.h"

namespace local::device {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string Dotted(const std::array<uint8_t, 4>& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string CompressedIPv6(const std::vector<uint8_t>& p) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);
  // The longest run of zero groups, the first of equal ones; a single zero
  // group is never shortened.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best + best_len) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  if (Bytes.size() == 4) return std::array<uint8_t, 4>{Bytes[0], Bytes[1], Bytes[2], Bytes[3]};
  if (Bytes.size() == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), Bytes.begin())) {
    return std::array<uint8_t, 4>{Bytes[12], Bytes[13], Bytes[14], Bytes[15]};
  }
  return std::nullopt;
}

std::string IP::String() const {
  if (auto v4 = To4()) return Dotted(*v4);
  if (Bytes.size() == 16) return CompressedIPv6(Bytes);
  if (Bytes.empty()) return "<nil>";
  std::string out = "?";
  for (uint8_t b : Bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool IP::IsGlobalUnicast() const {
  if (auto v4 = To4()) {
    const auto& b = *v4;
    bool unspecified = b == std::array<uint8_t, 4>{0, 0, 0, 0};
    bool broadcast = b == std::array<uint8_t, 4>{255, 255, 255, 255};
    bool loopback = b[0] == 127;
    bool multicast = (b[0] & 0xf0) == 0xe0;
    bool link_local = b[0] == 169 && b[1] == 254;
    return !(unspecified || broadcast || loopback || multicast || link_local);
  }
  if (Bytes.size() != 16) return false;
  bool unspecified = std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t b) { return b == 0; });
  bool loopback = std::all_of(Bytes.begin(), Bytes.end() - 1, [](uint8_t b) { return b == 0; }) &&
                  Bytes[15] == 1;
  bool multicast = Bytes[0] == 0xff;
  bool link_local = Bytes[0] == 0xfe && (Bytes[1] & 0xc0) == 0x80;
  return !(unspecified || loopback || multicast || link_local);
}

void sortIPs(std::vector<IP>& ips) {
  std::sort(ips.begin(), ips.end(), [](const IP& a, const IP& b) { return a.Bytes < b.Bytes; });
}

}  // namespace local::device
