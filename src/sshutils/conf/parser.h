// The ssh_config parser: text in, the ordered blocks of a Config out. A new
// block opens at every Host or Match line; settings before the first one
// form the global block, which always comes first. Within a block the first
// value of a keyword wins, except for the list keywords that collect every
// line. Unknown keywords fail the parse, are passed over when an earlier
// IgnoreUnknown pattern names them, or are kept in the block when asked.
// A parse runs on the caller's thread and shares only read-only tables, so
// any number may run at once.
#pragma once

#include <string>

#include "errors/errors.h"
#include "sshutils/conf/host.h"
#include "sshutils/conf/lexer.h"

namespace sshutils::conf {

// Reads and parses the file at path. A read failure comes back unchanged, so
// a caller can tell a missing file (errors::IsErrno(err, ENOENT)).
errors::Result<Config> ParseSSHConfig(const std::string& path, bool keep_unknown);

// Parses text. source names it in items and messages and, through its
// directory, anchors relative Include patterns; it need not exist. On failure
// no Config is returned: the error is a ParseError (with file and line) or,
// for a bad number, a LexemeError.
errors::Result<Config> ParseStringWithSourceFilename(std::string text, std::string source,
                                                     bool keep_unknown);

// Parses the items of a scan that the caller set up (any file reader).
errors::Result<Config> ParseItems(Lexer& l, bool keep_unknown);

}  // namespace sshutils::conf
