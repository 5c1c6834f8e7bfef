// IDNA ToASCII with the plain Punycode profile: every label that holds a
// non-ASCII character becomes "xn--" and its RFC 3492 encoding; nothing is
// mapped or checked. The host-name validator uses it to measure a name's
// ASCII form. Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace validators {

// The ASCII form of name, labels split at "." only. Bytes that are not valid
// UTF-8 are encoded as U+FFFD. Fails only when a label's encoding would
// overflow RFC 3492's integer range.
errors::Result<std::string> ToASCII(std::string_view name);

}  // namespace validators
