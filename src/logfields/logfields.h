// Attributes that recur in log records, built one way everywhere so the same
// kind of value is always logged under the same key and in the same form:
// errors under "error", URLs without their passwords, absent values as "nil",
// lengths instead of whole lists, the caller's stack and the proxy
// environment. Also Fatal, which logs a record and ends the process.
//
// Every helper is a pure function that never fails and keeps no shared
// state; call them from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/errors.h"
#include "slog/slog.h"
#include "text/sprintf.h"

namespace logfields {

inline constexpr std::string_view kErrorKey = "error";
inline constexpr std::string_view kStackKey = "stack";
// The text logged for an absent optional value.
inline constexpr std::string_view kNil = "nil";
// What a URL's user name and password are each replaced with.
inline constexpr std::string_view kRedactedUserInfo = "xxxxx";

// "error" with the error's message; a nil error gives the empty attribute,
// which adds nothing to the record.
slog::Attr Error(const errors::Error& err);

// The key with the error's message; a nil error keeps the key with a null
// value.
slog::Attr KeyError(std::string key, const errors::Error& err);

// The key with v.String(); a null pointer gives the empty attribute.
template <text::HasString T>
slog::Attr Stringer(std::string key, const T* v);
template <text::HasString T>
slog::Attr Stringer(std::string key, const T& v);

// The key with the list as a general value (rendered as a list).
slog::Attr Strings(std::string key, std::vector<std::string> values);

// A buffer of bytes (std::string, std::vector<uint8_t>, ...), one byte per
// element.
template <class B>
concept ByteBuffer = std::ranges::contiguous_range<B> && std::ranges::sized_range<B> &&
                         sizeof(std::ranges::range_value_t<B>) == 1 &&
                     std::is_trivially_copyable_v<std::ranges::range_value_t<B>>;

// The key with the bytes taken as text, unchanged. An absent buffer (null)
// gives the empty attribute; a present empty one gives the key with "".
template <ByteBuffer B>
slog::Attr ByteString(std::string key, const B* buf);
inline slog::Attr ByteString(std::string, std::nullptr_t) { return {}; }

// The referenced text, or "nil" under the key when p is null.
slog::Attr Stringp(std::string key, const std::string* p);

// The URL text with its user name and password each replaced by "xxxxx"
// (see RedactURL). Takes the URL's text form.
slog::Attr URL(std::string key, std::string_view url);
// As URL; a null p gives "nil" under the key.
slog::Attr URLp(std::string key, const std::string* url);

// Signed and unsigned 64-bit values of the same number.
slog::Attr Int32(std::string key, int32_t v);
slog::Attr Uint32(std::string key, uint32_t v);

// The number of elements of any sized range (bytes for a byte string), as a
// signed integer. Character arrays go to the text overload below.
template <class R>
concept Countable = std::ranges::sized_range<const R> &&
    !(std::is_array_v<R> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<R>>, char>);
template <Countable R>
slog::Attr Len(std::string key, const R& r);
// Texts, including literals (whose terminating NUL is not counted).
inline slog::Attr Len(std::string key, std::string_view s) {
  return slog::Int64(std::move(key), static_cast<int64_t>(s.size()));
}

// "stack" with the caller's call stack, innermost frame first, the first
// being the function that called Stack; at most 64 frames, each written as
// "<function>\n\t<file>:<line>\n". Function names come from the dynamic
// symbol table (a binary linked with -rdynamic names all its functions; an
// unnamed frame is written as "<object>+0x<offset>"); file and line are not
// resolved at run time and read "??:0". An empty stack gives "".
[[gnu::noinline]] slog::Attr Stack();

// Logs msg with attrs at error level through logger, then ends the process
// at once with exit status 1: no destructors, atexit handlers or other
// clean-up run after the record.
template <slog::AttrArg... A>
[[noreturn]] void Fatal(const slog::Logger& logger, slog::Message msg, const A&... attrs);

// Zero to three attributes describing the proxy environment, in this order:
// "envHttpProxy" (HTTP_PROXY, else http_proxy), "envHttpsProxy"
// (HTTPS_PROXY, else https_proxy), "envNoProxy" (NO_PROXY, else no_proxy).
// A variable set to "" counts as unset; a setting with no value is left
// out. The user parts of the two proxy URLs are masked as RedactURL masks
// them, also in values written without a scheme ("user:pw@proxy:3128",
// "TOKEN@proxy:3128"; urlparse::RedactProxyUserInfo); the no-proxy list is
// logged as it is.
std::vector<slog::Attr> WithProxyEnv();

// The URL text with its user information masked: "user:password@" reads
// "xxxxx:xxxxx@" and "user@" reads "xxxxx@" (urlparse::RedactUserInfo, which
// says which part of a text counts as the user information).
std::string RedactURL(std::string_view url);

// ---- implementation ----

template <text::HasString T>
slog::Attr Stringer(std::string key, const T* v) {
  if (v == nullptr) return {};
  return slog::String(std::move(key), std::string(v->String()));
}

template <text::HasString T>
slog::Attr Stringer(std::string key, const T& v) {
  return slog::String(std::move(key), std::string(v.String()));
}

template <ByteBuffer B>
slog::Attr ByteString(std::string key, const B* buf) {
  if (buf == nullptr) return {};
  const auto* data = reinterpret_cast<const char*>(std::ranges::data(*buf));
  return slog::String(std::move(key), std::string(data, std::ranges::size(*buf)));
}

template <Countable R>
slog::Attr Len(std::string key, const R& r) {
  return slog::Int64(std::move(key), static_cast<int64_t>(std::ranges::size(r)));
}

template <slog::AttrArg... A>
[[noreturn]] void Fatal(const slog::Logger& logger, slog::Message msg, const A&... attrs) {
  logger.Log(slog::Level::kError, msg, attrs...);
  std::_Exit(1);
}

}  // namespace logfields
