// The text of a JSON parser exception as our messages show it: positioned,
// without the parser's tag, and without the input it had just read (part of
// a file that may hold tokens or keys, or binary bytes). For the readers of
// the program's own files (state.json, the keychain file). Safe from any
// thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace jsonw {

// "line 3, column 14: syntax error while parsing object - unexpected end of
// input; expected '}'" for a syntax error; the message alone ("key 'items'
// not found", "type must be string, but is number") for other exceptions.
std::string ParseErrorText(const nlohmann::json::exception& e);

}  // namespace jsonw
