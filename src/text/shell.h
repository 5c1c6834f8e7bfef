// Command lines for a POSIX shell, built from words quoted by ShellQuote
// (text.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

// command and then each argument, every word quoted by ShellQuote, joined
// by single blanks: the shell hands the program exactly these words.
std::string ShellJoin(std::string_view command, const std::vector<std::string>& args);

}  // namespace text
