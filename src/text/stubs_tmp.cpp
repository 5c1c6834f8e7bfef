// TEMPORARY placeholders until quote.cpp, duration.cpp and float.cpp land.
#include <fmt/format.h>

#include "text/text.h"

namespace text {
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string QuoteASCII(std::string_view s) { return Quote(s); }
std::string QuoteRune(char32_t r) { return fmt::format("'{}'", static_cast<uint32_t>(r)); }
std::string FormatDuration(int64_t ns) { return fmt::format("{}ns", ns); }
std::string FormatFloat(double v, char, int) { return fmt::format("{}", v); }
}  // namespace text
