// The errors of reading ssh_config text. A LexemeError is a fault the scanner
// or a value type found, with the file and line when known; a ParseError is
// a setting that could not be read, with the LexemeError behind it when there
// is one. Both travel inside errors::Error (found with errors::As/Cast).
#pragma once

#include <optional>
#include <string>

#include "errors/errors.h"

namespace sshutils::conf {

struct LexemeError {
  std::string msg;
  std::string file;  // empty when unknown
  int line = 0;      // 0 or less when unknown

  // "file:12: msg", "file:msg" (no line), "line 12: msg" or "msg".
  std::string Error() const;
};

struct ParseError {
  std::string msg;  // the value text the failure is about, as delivered
  std::string file;
  int line = 0;
  std::optional<LexemeError> lexErr;

  // "Parse Error: 'msg' (lexErr)" or "Parse Error: 'msg' (file:line)",
  // "(file)" or "(line N)".
  std::string Error() const;
};

// The errors::Error forms.
errors::Error NewLexemeError(std::string msg, std::string file = "", int line = 0);
errors::Error MakeError(LexemeError e);
errors::Error MakeError(ParseError e);

}  // namespace sshutils::conf
