// The scanner of the reader: configuration text to tokens, each with the
// comments that stood before it. Internal to the settings package.
#pragma once

#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "settings/ast.h"

namespace settings::detail {

// Bytes of source the reader accepts; a configuration file is a few
// kilobytes, and the tree of a larger text would only waste memory.
inline constexpr size_t kMaxSourceBytes = 16 << 20;

struct LexToken {
  Token Tok;
  std::vector<Comment> Before;  // comments between the previous token and this one
};

// Scans the whole text; the last token is kEOF (holding the comments at the
// end). CR LF is read as LF. json selects the JSON form (":" assigns,
// "null" is refused, no comments). Fails with a positioned error at the
// offending character.
errors::Result<std::vector<LexToken>> Scan(std::string_view src, bool json);

}  // namespace settings::detail
