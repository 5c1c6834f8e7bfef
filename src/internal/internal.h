// Small generic helpers with no better home. Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace internal {

// The referenced value, or the zero value of its type when p is null (the
// empty text for std::string). Never fails.
template <class T>
T RemovePointer(const T* p) {
  return p != nullptr ? *p : T{};
}

extern template std::string RemovePointer<std::string>(const std::string* p);

// A truth value written as switches in the environment write them: "1", "t",
// "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false",
// "False" are false. Any other text (the empty one, "yes", "on") gives
// nothing.
std::optional<bool> ParseBool(std::string_view s);

// s with the ASCII letters A-Z lowered; every other byte stays.
std::string ToLowerASCII(std::string_view s);

// A signed decimal 64-bit integer: an optional "+" or "-", then digits
// only (no blanks, underscores or base prefix). Fails with
// "strconv.ParseInt: parsing <q>: invalid syntax" or "...: value out of
// range", the messages users of the service's tools know.
errors::Result<int64_t> ParseInt64(std::string_view s);

// An unsigned decimal integer that fits in bits (1 to 64): digits only (no
// sign, blanks, underscores or base prefix). Fails with
// "strconv.ParseUint: parsing <q>: invalid syntax" or "...: value out of
// range".
errors::Result<uint64_t> ParseUint(std::string_view s, int bits);
}  // namespace internal
