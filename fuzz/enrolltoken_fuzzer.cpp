// Feeds arbitrary text to the enrolment-token decoder. A token that decodes
// must encode again (padded base64url of both layers) into a token that
// decodes to the same secret, team and URL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base64/base64.h"
#include "vdk/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = vdk::parseClientEnrollmentToken(in);
  if (!t) return 0;
  const std::string inner =
      base64::EncodeURLPadded(nlohmann::json{{"s", t->Secret}, {"t", t->Team}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace));
  const std::string again = base64::EncodeURLPadded(nlohmann::json{
      {"u", t->URL}, {"s", inner}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto back = vdk::parseClientEnrollmentToken(again);
  if (!back) {
    std::fprintf(stderr, "enrolltoken_fuzzer: re-encoded token fails: %s\n",
                 back.error().Message().c_str());
    std::abort();
  }
  // Invalid UTF-8 is replaced when re-encoded, so only valid texts compare.
  const bool valid = back->Secret.size() == t->Secret.size() && back->Team.size() == t->Team.size();
  if (valid && (back->Secret != t->Secret || back->Team != t->Team || back->URL != t->URL)) {
    std::fprintf(stderr, "enrolltoken_fuzzer: re-encoded token reads differently\n");
    std::abort();
  }
  return 0;
}
