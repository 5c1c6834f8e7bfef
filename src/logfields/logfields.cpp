/*
 * Builds log attributes in a fixed form for errors, absent values, URLs and 32-bit numbers,
 * leaving the rest to slog; none of the functions keeps state.
 */
#include "logfields/logfields.h"

namespace logfields {

slog::Attr Error(const errors::Error& err) {
  if (!err) return {};
  return slog::String(std::string(kErrorKey), err.Message());
}

slog::Attr KeyError(std::string key, const errors::Error& err) {
  if (!err) return slog::Null(std::move(key));
  return slog::String(std::move(key), err.Message());
}

slog::Attr Strings(std::string key, std::vector<std::string> values) {
  return slog::Strings(std::move(key), std::move(values));
}

slog::Attr Stringp(std::string key, const std::string* p) {
  return slog::String(std::move(key), p != nullptr ? *p : std::string(kNil));
}

slog::Attr URL(std::string key, std::string_view url) {
  return slog::String(std::move(key), RedactURL(url));
}

// A present value goes through URL and not straight to slog, so the masking there applies to it
// too.
slog::Attr URLp(std::string key, const std::string* url) {
  if (url == nullptr) return slog::String(std::move(key), std::string(kNil));
  return URL(std::move(key), *url);
}

// Widening keeps the sign, so -1 is logged as -1.
slog::Attr Int32(std::string key, int32_t v) { return slog::Int64(std::move(key), v); }

slog::Attr Uint32(std::string key, uint32_t v) { return slog::Uint64(std::move(key), v); }

}  // namespace logfields
