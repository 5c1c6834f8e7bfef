// Nullable values of the generated API records: a value that is unset (its
// key is left out), set to null (written as null) or set to a value. Plain
// values, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"
#include "timestamp/timestamp.h"

namespace apiclient {

template <class T>
class Nullable {
 public:
  // Unset.
  Nullable() = default;
  // Set, to v or to null when v holds nothing.
  explicit Nullable(std::optional<T> v) : value_(std::move(v)), set_(true) {}

  // The value, or null when unset or set to null.
  const T* Get() const { return value_ ? &*value_ : nullptr; }
  T* Get() { return value_ ? &*value_ : nullptr; }
  // Stores v (nothing means null) and marks the wrapper set.
  void Set(std::optional<T> v) {
    value_ = std::move(v);
    set_ = true;
  }
  void Set(T v) { Set(std::optional<T>(std::move(v))); }
  void Set(std::nullptr_t) { Set(std::optional<T>()); }
  bool IsSet() const { return set_; }
  // Back to unset: no value, flag clear.
  void Unset() {
    value_.reset();
    set_ = false;
  }

  // The JSON of the value; null when there is none (set to null or unset).
  // Fails only when the value cannot be written.
  errors::Result<std::string> MarshalJSON() const;
  // Marks the wrapper set, then reads text into the value: null gives no
  // value. On failure the error is returned and the wrapper stays set.
  errors::Status UnmarshalJSON(std::string_view text);

 private:
  std::optional<T> value_;
  bool set_ = false;
};

using NullableBool = Nullable<bool>;
using NullableInt32 = Nullable<int32_t>;
using NullableInt64 = Nullable<int64_t>;
using NullableString = Nullable<std::string>;
using NullableTime = Nullable<timestamp::Time>;

}  // namespace apiclient
