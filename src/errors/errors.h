// Error values: failures travel as values, never as exceptions across package
// boundaries. An Error is a cheap, copyable, immutable handle to a node that
// holds a message, zero or more causes and an optional typed payload. Sentinel
// errors are made once with New() and compared by identity with Is(), which
// searches the whole cause tree (a message may wrap two causes, "%w: ... %w").
// Typed errors carry a payload found with As<T>() (depth first) or Cast<T>()
// (this node only). Safe to share between threads: nothing in a node changes.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "text/sprintf.h"

namespace errors {

class Error;

namespace detail {
struct Node {
  std::string message;
  std::vector<Error> causes;
  // Typed payload; null for plain messages.
  std::shared_ptr<const void> payload;
  const std::type_info* type = nullptr;
};
}  // namespace detail

// An error, or nil (default constructed). `if (err)` is true when there is an
// error, as a nil check reads in code that passes errors around.
class Error {
 public:
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The whole message on one line, exactly as its format wrote it (the
  // messages of wrapped causes are part of it). Nil renders as "<nil>".
  const std::string& Message() const;
  // Same as Message(); lets Error format itself with %s and %v.
  const std::string& String() const { return Message(); }

  // Direct causes, in the order the format named them (empty when none).
  const std::vector<Error>& Causes() const;

  // Identity: two handles are equal when they share one node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // For the constructors below.
  explicit Error(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  const detail::Node* node() const { return node_.get(); }

 private:
  std::shared_ptr<const detail::Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A new error with this exact message and no cause. Every call makes a new
// identity, so sentinels are made once (a namespace-scope const or a
// function-local static) and compared with Is().
Error New(std::string message);

// Defines `const errors::Error& Name()`, returning a sentinel with this text
// made on first use, as every package's sentinels are.
#define VDK_DEFINE_SENTINEL(Name, Text)                   \
  const ::errors::Error& Name() {                         \
    static const ::errors::Error e = ::errors::New(Text); \
    return e;                                             \
  }

// An error whose message has the given causes' messages already written into
// it. For formats that wrap causes, prefer Errorf.
Error Wrap(std::string message, std::vector<Error> causes);

// Formats like text::Sprintf (Go verbs). Each %w operand must be an Error: it
// renders as its message and becomes a cause, so Is/As still reach it. A nil
// %w operand renders "%!w(<nil>)" and adds no cause; any other operand of %w
// renders "%!w(type=value)" and adds no cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args);

// Joins several errors into one whose message is theirs joined by "; "; nil
// errors are skipped; all nil gives nil. Every non-nil error is a cause.
Error Join(const std::vector<Error>& errs);

// True when target is err itself or any error in its cause tree (identity).
bool Is(const Error& err, const Error& target);

// A typed error: the payload is kept and found again by As<T>/Cast<T>.
// T must provide `std::string Error() const` for the message, unless one is
// given. Causes make the payload's wrapped errors reachable to Is/As; nil
// causes are dropped (also by Wrap).
template <class T>
Error Make(T payload, std::vector<Error> causes = {});
// A failure of any result type whose error is Errorf(format, args...).
template <class... Args>
std::unexpected<Error> Failf(std::string_view format, const Args&... args) {
  return Fail(Errorf(format, args...));
}

template <class T>
Error MakeWithMessage(T payload, std::string message, std::vector<Error> causes = {});

// The payload of the first error of type T in the cause tree, depth first,
// or null. The pointer keeps the node alive.
template <class T>
std::shared_ptr<const T> As(const Error& err);

// The payload of err itself when it is of type T, without unwrapping.
template <class T>
std::shared_ptr<const T> Cast(const Error& err);

// ---- implementation ----

namespace detail {
Error MakeNode(std::string message, std::vector<Error> causes, std::shared_ptr<const void> payload,
               const std::type_info* type);
const Node* FindType(const Error& err, const std::type_info& type);
Error ErrorfImpl(std::string_view format, std::span<const text::Arg> args,
                 const std::vector<std::optional<Error>>& operands);

template <class A>
void CollectOperand(std::vector<std::optional<Error>>& out, const A& a) {
  if constexpr (std::same_as<A, Error>) {
    out.emplace_back(a);
  } else {
    out.emplace_back();  // keeps positions aligned with the argument list
  }
}
}  // namespace detail

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<std::optional<Error>> operands;
  operands.reserve(sizeof...(Args));
  (detail::CollectOperand(operands, args), ...);
  if constexpr (sizeof...(Args) == 0) {
    return detail::ErrorfImpl(format, {}, operands);
  } else {
    const text::Arg list[] = {text::MakeArg(args)...};
    return detail::ErrorfImpl(format, list, operands);
  }
}

template <class T>
Error MakeWithMessage(T payload, std::string message, std::vector<Error> causes) {
  auto p = std::make_shared<const T>(std::move(payload));
  return detail::MakeNode(std::move(message), std::move(causes), std::move(p), &typeid(T));
}

template <class T>
Error Make(T payload, std::vector<Error> causes) {
  std::string message = payload.Error();
  return MakeWithMessage<T>(std::move(payload), std::move(message), std::move(causes));
}

template <class T>
std::shared_ptr<const T> As(const Error& err) {
  const detail::Node* n = detail::FindType(err, typeid(T));
  if (n == nullptr) return nullptr;
  return std::static_pointer_cast<const T>(n->payload);
}

template <class T>
std::shared_ptr<const T> Cast(const Error& err) {
  const detail::Node* n = err.node();
  if (n == nullptr || n->type == nullptr || *n->type != typeid(T)) return nullptr;
  return std::static_pointer_cast<const T>(n->payload);
}

}  // namespace errors
