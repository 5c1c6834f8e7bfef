// Helpers shared by the sources of the settings package; not for its users.
#pragma once

#include <string>

#include "errors/errors.h"
#include "settings/ast.h"

namespace settings::detail {

// The text of a key: an identifier's or number's raw text, a string's or
// heredoc's value. Any other token fails with the positioned error
// "expected string type: <kind>".
errors::Result<std::string> KeyText(const Token& key);

}  // namespace settings::detail
