/*
 * Writes and reads the expiry line of a stored configuration: StampedHeader sets the time between
 * kExpiresPrefix and a newline, and ReadStamp parses what stands between those two.
 */
#include <mutex>
#include <random>

#include "pkistore/pkistore.h"

namespace pkistore {

VDK_DEFINE_SENTINEL(ErrMissingExpiresError, "unable to find `vdk-expires: `")
VDK_DEFINE_SENTINEL(ErrExpiresParseError, "unable to find newline after vdk-expires")

errors::Result<std::string> FormatStamp(const timestamp::Time& t) { return t.FormatRFC3339(); }

errors::Result<std::string> StampedHeader(const timestamp::Time& t) {
  auto stamp = FormatStamp(t);
  if (!stamp) return errors::Fail(stamp.error());
  std::string out(kHeaderLine);
  out += kExpiresPrefix;
  out += *stamp;
  out += '\n';
  return out;
}

// The first kExpiresPrefix in content counts. A missing prefix and an unended line give different
// errors because JudgeStamp passes over the first and reports the second.
errors::Result<timestamp::Time> ReadStamp(std::string_view content) {
  const size_t at = content.find(kExpiresPrefix);
  if (at == std::string_view::npos) return errors::Fail(ErrMissingExpiresError());
  const size_t from = at + kExpiresPrefix.size();
  const size_t nl = content.find('\n', from);
  if (nl == std::string_view::npos) return errors::Fail(ErrExpiresParseError());
  return timestamp::Parse(content.substr(from, nl - from));
}

int DefaultIntn(int n) {
  // Only the sweep's 1-in-100 draw uses it: no secret depends on it.
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  // The generator is shared by all threads and not thread-safe itself. Both bounds are inclusive:
  // n = 100 draws 0 to 99.
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int>(0, n - 1)(gen);
}

}  // namespace pkistore
