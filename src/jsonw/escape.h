// The leaves of JSON output, shared by Writer and usable on hot paths that
// build JSON text by hand: string literals and numbers written byte for byte
// as Go's encoding/json writes them. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace jsonw {

// Appends s as a quoted JSON string. '"' and '\\' get a backslash; \n, \r,
// \t, \b and \f are written short and the other control characters as \u00XX
// (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029 (they end lines in
// JavaScript); each byte that is not part of valid UTF-8 as \ufffd. With
// escape_html, '<', '>' and '&' become \u003c, \u003e and \u0026 so the text
// can sit inside HTML. Never fails.
void AppendString(std::string& out, std::string_view s, bool escape_html);

// Appends v in the shortest form that reads back to the same double: plain
// decimal ("0.1", "123456789", "-0"), or exponent form ("1e-7", "1e+21") when
// |v| is below 1e-6 or at least 1e21. Returns false and appends nothing for
// NaN and infinities, which JSON cannot express.
bool AppendDouble(std::string& out, double v);

// As AppendDouble for a float: the fewest digits that read back to the same
// float (0.1f is "0.1", not the double's "0.10000000149011612").
bool AppendFloat(std::string& out, float v);

}  // namespace jsonw
