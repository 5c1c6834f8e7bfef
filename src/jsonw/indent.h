// Re-laying a JSON document out as it stands: every token is kept byte for
// byte (numbers keep their digits, strings their escapes, members their
// order), only the whitespace between tokens changes. For documents made
// elsewhere: a device's facts shown to people in the indented layout, a
// service's opaque value passed on compact to another party.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace jsonw {

// Both take one JSON document, which may start with a UTF-8 byte-order mark
// (RFC 8259 lets a reader ignore one); the mark is dropped, never copied:
// what they give is JSON as the RFC has it, which never starts with one. A
// mark anywhere else is refused with the document.

// src in the layout of the indented Writer: each element on its own line
// starting with prefix and one indent per level, "key": value with one
// blank, empty objects and arrays as {} and []. Fails with
// "invalid character ..." style messages of the JSON reader when src is not
// one valid JSON document; nothing is returned then.
errors::Result<std::string> Indent(std::string_view src, std::string_view prefix,
                                   std::string_view indent);

// src with every blank between its tokens dropped. Fails as Indent.
errors::Result<std::string> Compact(std::string_view src);

}  // namespace jsonw
