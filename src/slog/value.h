// Values and attributes of structured log records: a key and a typed value.
// Every module builds attributes with the constructors below (or with the
// helpers of logfields) and hands them to a Logger. Values are plain data,
// safe to copy and to read from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "duration/duration.h"

namespace slog {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

class Value {
 public:
  enum class Kind { kNull, kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kStrings };

  // The null value.
  Value() = default;

  static Value OfString(std::string v) { return Value(std::move(v)); }
  static Value OfInt64(int64_t v) { return Value(v); }
  static Value OfUint64(uint64_t v) { return Value(v); }
  static Value OfFloat64(double v) { return Value(v); }
  static Value OfBool(bool v) { return Value(v); }
  static Value OfDuration(std::chrono::nanoseconds v) { return Value(v); }
  static Value OfTime(TimePoint v) { return Value(v); }
  // A general value holding a list of texts; rendered as a list.
  static Value OfStrings(std::vector<std::string> v) { return Value(std::move(v)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // The stored value. Each returns the zero value of its type when the
  // value is of another kind.
  const std::string& AsString() const;
  int64_t AsInt64() const;
  uint64_t AsUint64() const;
  double AsFloat64() const;
  bool AsBool() const;
  std::chrono::nanoseconds AsDuration() const;
  TimePoint AsTime() const;
  const std::vector<std::string>& AsStrings() const;

  // The plain text form: the text itself, numbers in decimal, floats in
  // their shortest exact form, "true"/"false", durations as "1h2m3s", times
  // as RFC 3339 local time with milliseconds, lists as "[a b c]", null as
  // "<nil>". Also lets text::Sprintf print a Value with %v.
  std::string String() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  // The alternatives' order is the order of Kind.
  using Variant = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool,
                               std::chrono::nanoseconds, TimePoint, std::vector<std::string>>;
  template <class T>
  explicit Value(T v) : v_(std::in_place_type<T>, std::move(v)) {}

  Variant v_;
};

// One attribute of a record. The empty attribute (empty key, null value) is
// left out of records by the Logger, so a helper can return it to add
// nothing.
struct Attr {
  std::string key;
  Value value;

  bool IsEmpty() const { return key.empty() && value.IsNull(); }
  friend bool operator==(const Attr&, const Attr&) = default;
};

// Readable test failure output (found by GoogleTest through ADL).
void PrintTo(const Value& v, std::ostream* os);
void PrintTo(const Attr& a, std::ostream* os);

inline Attr String(std::string key, std::string value) {
  return {std::move(key), Value::OfString(std::move(value))};
}
inline Attr Int64(std::string key, int64_t value) {
  return {std::move(key), Value::OfInt64(value)};
}
inline Attr Uint64(std::string key, uint64_t value) {
  return {std::move(key), Value::OfUint64(value)};
}
inline Attr Float64(std::string key, double value) {
  return {std::move(key), Value::OfFloat64(value)};
}
inline Attr Bool(std::string key, bool value) { return {std::move(key), Value::OfBool(value)}; }
inline Attr Duration(std::string key, std::chrono::nanoseconds value) {
  return {std::move(key), Value::OfDuration(value)};
}
inline Attr Time(std::string key, TimePoint value) {
  return {std::move(key), Value::OfTime(value)};
}
inline Attr Strings(std::string key, std::vector<std::string> value) {
  return {std::move(key), Value::OfStrings(std::move(value))};
}
// The key with a null value.
inline Attr Null(std::string key) { return {std::move(key), Value()}; }

// The attribute of the kind that fits v: integers, floats, bool, texts,
// durations, times, lists of texts, anything with a String() method (its
// text), and pointers or optionals of these (null when absent).
template <class T>
Attr Any(std::string key, const T& v);

// ---- implementation ----

template <class T>
Attr Any(std::string key, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, Value>) {
    return {std::move(key), v};
  } else if constexpr (std::same_as<U, std::nullptr_t>) {
    return Null(std::move(key));
  } else if constexpr (std::same_as<U, bool>) {
    return Bool(std::move(key), v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Int64(std::move(key), static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return Uint64(std::move(key), static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<U>) {
    return Int64(std::move(key), static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return Float64(std::move(key), static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return Null(std::move(key));
    }
    return String(std::move(key), std::string(std::string_view(v)));
  } else if constexpr (std::same_as<U, TimePoint>) {
    return Time(std::move(key), v);
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    return Duration(std::move(key), duration::Saturate(v));
  } else if constexpr (requires {
                         { v.String() } -> std::convertible_to<std::string>;
                       }) {
    return String(std::move(key), std::string(v.String()));
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) return Null(std::move(key));
    return Any(std::move(key), *v);
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (!v.has_value()) return Null(std::move(key));
    return Any(std::move(key), *v);
  } else if constexpr (std::ranges::input_range<U> &&
                       std::is_convertible_v<std::ranges::range_reference_t<const U&>,
                                             std::string_view>) {
    std::vector<std::string> list;
    for (const auto& e : v) list.emplace_back(std::string_view(e));
    return Strings(std::move(key), std::move(list));
  } else {
    static_assert(sizeof(U) == 0, "slog::Any: unsupported value type");
  }
}

}  // namespace slog
