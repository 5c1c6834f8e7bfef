// Printf with the verbs of the program's message formats, so that a format
// written in a message constant is used exactly as it stands:
//   %v %+v %s %q %+q %#v %d %x %X %o %b %c %t %f %e %g %T %w %%
// with flags "+-# 0", width and precision ("%-10s", "%.2f", "%08x"), and
// explicit operand indexes ("%[2]s %[1]s", "%6.2[1]f"; one-based; later
// directives go on from there). A bad index prints "%!d(BADINDEX)", and a
// format that uses indexes reports no extra operands.
// %w renders like %v (errors::Errorf gives it its wrapping meaning). Wrong
// verbs, missing and extra operands are written into the text ("%!d(string=x)",
// "%!s(MISSING)", "%!(EXTRA int=1)") rather than failing; so is a format that
// ends inside a directive or has a width or precision above 10000009
// ("%!(NOVERB)", which ends the text as in Go). Flags, width and
// precision of a vector's directive apply to each element.
//
// Operands: integers, floats, bool, text (std::string, string_view, char*),
// std::chrono durations (printed as text::FormatDuration), anything with a
// `String()` method (errors, times, ...), vectors of these, and pointers
// (null prints "<nil>"). Arguments are only borrowed during the call.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "duration/duration.h"

namespace text {

// One operand. Texts the caller keeps alive for the call (its arguments, a
// String() that returns a reference) are borrowed, not copied: an Arg is only
// valid during the call that made it.
struct Arg {
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kDuration, kList };
  Kind kind = Kind::kNil;
  bool b = false;
  bool single = false;    // kFloat holding a float: shortest forms are a float's
  bool borrowed = false;  // kString: the text is `view`, else `s`
  int64_t i = 0;          // kInt; nanoseconds for kDuration
  uint64_t u = 0;
  double f = 0;
  std::string s;          // kString text owned by the Arg
  std::string_view view;  // kString text borrowed from the caller
  std::vector<Arg> list;  // kList
  // Go-like kind name for %T and the "%!verb(type=value)" notes.
  std::string_view type_name;

  std::string_view Text() const { return borrowed ? view : std::string_view(s); }
};

using ArgList = std::vector<Arg>;

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// may_borrow is false for values that do not outlive the call (elements of
// a range that yields them by value): their text is copied.
template <class T>
Arg MakeArg(const T& v, bool may_borrow = true);

template <class T>
Arg MakeArg(const T& v, bool may_borrow) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::same_as<U, bool>) {
    a.kind = Arg::Kind::kBool, a.b = v, a.type_name = "bool";
  } else if constexpr (std::same_as<U, char32_t>) {
    a.kind = Arg::Kind::kInt, a.i = static_cast<int64_t>(v), a.type_name = "int32";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Arg::Kind::kInt, a.i = static_cast<int64_t>(v);
    a.type_name = sizeof(U) == 8   ? "int64"
                  : sizeof(U) == 4 ? "int"
                  : sizeof(U) == 2 ? "int16"
                                   : "int8";
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Arg::Kind::kUint, a.u = static_cast<uint64_t>(v);
    a.type_name = sizeof(U) == 8   ? "uint64"
                  : sizeof(U) == 4 ? "uint32"
                  : sizeof(U) == 2 ? "uint16"
                                   : "uint8";
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = Arg::Kind::kInt, a.i = static_cast<int64_t>(v), a.type_name = "int";
  } else if constexpr (std::same_as<U, float>) {
    a.kind = Arg::Kind::kFloat, a.f = v, a.single = true, a.type_name = "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::kFloat, a.f = static_cast<double>(v), a.type_name = "float64";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) {
        a.kind = Arg::Kind::kNil, a.type_name = "*string";
        return a;
      }
    }
    a.kind = Arg::Kind::kString, a.type_name = "string";
    if (may_borrow) {
      a.view = std::string_view(v), a.borrowed = true;
    } else {
      a.s = std::string(std::string_view(v));
    }
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    a.kind = Arg::Kind::kDuration;
    a.i = duration::Saturate(v).count();  // hours::max() prints as the longest duration
    a.type_name = "time.Duration";
  } else if constexpr (HasString<U>) {
    a.kind = Arg::Kind::kString, a.type_name = "string";
    if constexpr (std::is_lvalue_reference_v<decltype(v.String())>) {
      if (may_borrow) {
        a.view = std::string_view(v.String()), a.borrowed = true;
        return a;
      }
    }
    a.s = std::string(v.String());
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) {
      a.kind = Arg::Kind::kNil, a.type_name = "pointer";
    } else {
      return MakeArg(*v, may_borrow);
    }
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {  // std::optional
    if (!v.has_value()) {
      a.kind = Arg::Kind::kNil, a.type_name = "optional";
    } else {
      return MakeArg(*v, may_borrow);
    }
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                         v.size();
                       }) {
    a.kind = Arg::Kind::kList, a.type_name = "slice";
    a.list.reserve(v.size());
    constexpr bool kElementsLive = std::is_reference_v<decltype(*v.begin())>;
    for (const auto& e : v) a.list.push_back(MakeArg(e, may_borrow && kElementsLive));
  } else {
    static_assert(sizeof(U) == 0, "text::Sprintf: unsupported operand type");
  }
  return a;
}

// Formats with an already built operand list.
std::string Format(std::string_view format, std::span<const Arg> args);

// Indexes of the operands that the given verb consumes, in order, for a call
// with nargs operands (used to find the %w operands of an error format). An
// operand named twice ("%[1]w %[1]w") is listed twice; indexes may be past
// the operands when the format asks for more than there are.
std::vector<size_t> OperandsOfVerb(std::string_view format, char verb,
                                   size_t nargs = static_cast<size_t>(-1));

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Format(format, {});
  } else {
    // On the stack: formatting a message allocates only its result.
    const Arg list[] = {MakeArg(args)...};
    return Format(format, list);
  }
}

}  // namespace text
