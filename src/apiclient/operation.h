// What the generated operations are made of: the result they hand back, the
// parameter helpers (path escaping, text length, header and query values)
// and the decoding of error answers into their records. Generated code
// calls these; hand-written callers use only OpResult.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/codec.h"

namespace apiclient {

// The number of Unicode code points of s; a byte that is not part of valid
// UTF-8 counts as one.
size_t strlen(std::string_view s);

// An error with the given text, for the client-side checks.
template <class... Args>
errors::Error reportError(std::string_view format, const Args&... args) {
  return errors::Errorf(format, args...);
}

// The text of a path parameter.
inline std::string parameterValueToString(const std::string& v, std::string_view) { return v; }
inline std::string parameterValueToString(const char* v, std::string_view) { return v; }
inline std::string parameterValueToString(bool v, std::string_view) { return v ? "true" : "false"; }
template <class T>
requires std::is_integral_v<T> std::string parameterValueToString(T v, std::string_view) {
  return std::to_string(v);
}
inline std::string parameterValueToString(const EnumBase& v, std::string_view) { return v.Value(); }

// Header values are set, replacing an earlier one; query values are added
// (a list adds each element under the same key). collection_format "csv"
// joins onto an existing first value with ",".
void parameterAddToHeaderOrQuery(HeaderParams& target, std::string_view key, std::string value,
                                 std::string_view collection_format);
void parameterAddToHeaderOrQuery(QueryParams& target, std::string_view key, std::string value,
                                 std::string_view collection_format);
template <class Target, class T>
void parameterAddToHeaderOrQuery(Target& target, std::string_view key, const T& value,
                                 std::string_view collection_format) {
  parameterAddToHeaderOrQuery(target, key, parameterValueToString(value, key), collection_format);
}
template <class Target, class T>
void parameterAddToHeaderOrQuery(Target& target, std::string_view key, const std::vector<T>& values,
                                 std::string_view collection_format) {
  for (const T& v : values) parameterAddToHeaderOrQuery(target, key, v, collection_format);
}

// One status an operation lists, with the record its body decodes into.
struct ListedError {
  int status;
  const char* record;  // the record's type name, for messages
  errors::Result<std::any> (*decode)(std::string_view body);
};

template <class T>
errors::Result<std::any> DecodeErrorRecord(std::string_view body) {
  T record;
  if (errors::Status st = Unmarshal(body, record); !st) return errors::Fail(st.error());
  return std::any(std::move(record));
}

namespace detail {

// Escapes s as one path segment: letters, digits and - _ . ~ $ & + : = @
// stay, every other byte becomes %XX. A segment that is exactly "." or ".."
// is escaped whole, so it can never become a dot-segment that moves the
// request to another path.
std::string PathEscape(std::string_view s);
// Replaces every "{name}" in path by value.
void ReplacePlaceholder(std::string& path, std::string_view name, std::string_view value);
// Whether a Content-Type value is a JSON media type ("application/json",
// "...+json"), parameters ignored, letter case ignored.
bool IsJSONContentType(std::string_view content_type);

// Turns the error of an answer with status 400 or above into the listed
// record's ErrNonDefaultResponse or an APIError (see the template's rules);
// other results pass unchanged. The ErrNonDefaultResponse wraps the core's
// status error unless wrap_status is false (the services whose refusals
// carry nothing but their record).
CallResult DecodeErrorAnswer(CallResult r, std::span<const ListedError> listed,
                             bool wrap_status = true);

// Decodes a text result: the text of a JSON string, else the body as it is
// (a CSV download, say).
errors::Status DecodeTextResult(std::string_view body, std::string& out);
// A text result that is never JSON: the body byte for byte.
errors::Status KeepTextResult(std::string_view body, std::string& out);

}  // namespace detail
}  // namespace apiclient
