// Base64 (RFC 4648) in its two alphabets: the standard one with padding, as
// PEM bodies carry it, and the URL-safe one without padding, as JOSE and JSON
// Web Keys carry it. Decoding is strict: a character outside the alphabet,
// wrong padding, or non-zero bits left over in the last character is an
// error, so one value has exactly one accepted text. Bytes are held in
// std::string. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace base64 {

// Standard alphabet, padded with "=" to a multiple of four characters.
std::string EncodeStd(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), no padding.
std::string EncodeURL(std::string_view bytes);
// URL-safe alphabet, padded with "=" (enrolment tokens carry this form).
std::string EncodeURLPadded(std::string_view bytes);

// Decodes padded standard Base64. Fails with "illegal base64 data at input
// byte N" on the first character that cannot stand where it does. The empty
// text decodes to no bytes.
errors::Result<std::string> DecodeStd(std::string_view text);
// Decodes unpadded URL-safe Base64; "=" is refused like any character
// outside the alphabet.
errors::Result<std::string> DecodeURL(std::string_view text);
// Decodes padded URL-safe Base64: text without its padding is refused with
// the same "illegal base64 data" error as DecodeStd gives.
errors::Result<std::string> DecodeURLPadded(std::string_view text);

}  // namespace base64
