#include "sshutils/conf/parse_error.h"

#include <fmt/format.h>

namespace sshutils::conf {

std::string LexemeError::Error() const {
  std::string s = line > 0 ? fmt::format("line {}: {}", line, msg) : msg;
  if (!file.empty()) {
    if (line > 0) s.erase(0, 5);  // "line "
    s = file + ":" + s;
  }
  return s;
}

std::string ParseError::Error() const {
  if (lexErr) return fmt::format("Parse Error: '{}' ({})", msg, lexErr->Error());
  std::string place;
  if (line > 0 && !file.empty()) {
    place = fmt::format("({}:{})", file, line);
  } else if (!file.empty()) {
    place = fmt::format("({})", file);
  } else {
    place = fmt::format("(line {})", line);
  }
  return fmt::format("Parse Error: '{}' {}", msg, place);
}

errors::Error NewLexemeError(std::string msg, std::string file, int line) {
  return MakeError(LexemeError{std::move(msg), std::move(file), line});
}

errors::Error MakeError(LexemeError e) { return errors::Make(std::move(e)); }
errors::Error MakeError(ParseError e) { return errors::Make(std::move(e)); }

}  // namespace sshutils::conf
