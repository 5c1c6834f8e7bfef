// Parsing JSON text for the record readers. Internal to apiclient.
#pragma once

#include <string_view>

#include "apiclient/codec.h"

namespace apiclient::detail {

enum class ParseMode {
  kWhole,       // the text must be exactly one JSON value
  kFirstValue,  // the first JSON value; what follows is not looked at
};

// The parsed value. Fails, wrapping ErrMalformedJSON, on text that is not
// JSON or that nests arrays and objects deeper than kMaxJSONDepth. Bytes that
// are not valid UTF-8 inside strings read as U+FFFD.
errors::Result<Json> Parse(std::string_view text, ParseMode mode);

// Adds the members of the object j to m (integers kept exact).
void ReadIntoAnyMap(const Json& j, AnyMap& m);

// The same straight from the text (decode.cpp): the next value of r as a
// free-form value, and the members of the object r is at added to m. Both
// answer false on malformed text, on anything but an object for the map,
// and on an object that gives a key twice, whose parsed form differs.
bool DecodeValue(jsonw::Reader& r, jsonw::Value& out);
bool DecodeIntoAnyMap(jsonw::Reader& r, AnyMap& m);

}  // namespace apiclient::detail
