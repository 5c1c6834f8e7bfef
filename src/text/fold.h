// Case mapping and case-insensitive comparison of UTF-8 text, by Unicode
// simple case mapping and folding (one character to one character), for
// names that users type in another case than they were stored. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Lower-cases every character (Unicode simple case mapping); bytes that are
// not valid UTF-8 stay as they are.
std::string ToLower(std::string_view s);

// Whether a and b are equal under Unicode simple case folding ("Straße" and
// "STRAßE", "K" and the Kelvin sign). Bytes that are not valid UTF-8 compare
// as U+FFFD, so two different invalid bytes are equal.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace text
