// Formatting whose operands pass through a filter, for writers that must
// treat what the program says apart from what it was handed (the terminal
// writer escapes the operands only). Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "text/sprintf.h"

namespace text {

// As Format, with the text each directive renders from an operand (its
// padding included, and the "%!(EXTRA ...)" note) passed through each; the
// format's own text, and the "%!verb(MISSING)" notes that show no operand,
// stay as they stand. A null each formats as Format does.
using OperandFilter = std::string (*)(std::string_view);
std::string FormatEach(std::string_view format, std::span<const Arg> args, OperandFilter each);

}  // namespace text
