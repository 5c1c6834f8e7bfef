// Number and boolean parsers for configuration values, with the accepted
// forms of the configuration language: integers with a base prefix ("0x",
// "0o", "0b", a leading "0" for octal) and "_" between digits, the usual
// boolean spellings. Errors name the text and say whether it is malformed
// ("parsing \"1e3\": invalid syntax") or too large ("... value out of
// range"). Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/errors.h"

namespace settings {

// base 0 takes the base from the prefix after an optional sign and allows a
// single "_" between digits or after the prefix; base 2..36 takes digits of
// that base only. Fits in a signed 64-bit integer.
errors::Result<int64_t> ParseInt(std::string_view s, int base);

// As ParseInt without a sign; the value fits in bits bits (1..64).
errors::Result<uint64_t> ParseUint(std::string_view s, int base, int bits);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False".
errors::Result<bool> ParseBool(std::string_view s);

// A decimal floating-point number ("1.5", "-2e10").
errors::Result<double> ParseFloat(std::string_view s);

}  // namespace settings
