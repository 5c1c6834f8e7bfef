// Hexadecimal forms of bytes: the lower-case text that digests, identifiers
// and keys are written in, and the reading of hex digits for decoders and
// scanners. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// Two lower-case hex digits per byte: "\x01\xab" gives "01ab".
std::string HexEncode(std::string_view bytes);

// The same digits with sep between bytes: "\x01\xab" and ':' give "01:ab",
// the form of colon-separated fingerprints.
std::string HexEncode(std::string_view bytes, char sep);

// The bytes that hex (digits of either case, two per byte) stands for;
// nullopt for an odd length or a character that is no hex digit.
std::optional<std::string> HexDecode(std::string_view hex);

// The value of the hex digit c (either case), or -1 when c is none.
int HexDigitValue(char c);

}  // namespace text
