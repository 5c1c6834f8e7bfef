// Small text helpers of the ssh_config code. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/strings.h"

namespace sshutils::conf {

// Lower-cases every character (Unicode simple case mapping); bytes that are
// not valid UTF-8 stay as they are.
std::string ToLower(std::string_view s);

// White space as ssh_config text knows it (ASCII).
using text::IsSpace;

// s without white space at both ends.
std::string_view TrimSpace(std::string_view s);

// A decimal integer (an optional sign, then digits only) within [min, max];
// nothing for any other text.
std::optional<int64_t> ParseDecimal(std::string_view s, int64_t min, int64_t max);

// The words of s, split at runs of white space.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace sshutils::conf
