// The typed configuration values: a value, whether it was set, and where in
// the configuration text it was set. A freshly made value holds the zero
// value, is not set and has no place; a default stored with SetValue is set
// but keeps no place, which is how a default is told from a configured value.
// A value belongs to the record that holds it; use it from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/pos.h"

namespace settings {

// The interfaces through which the decoder and the single-key operations
// reach a bound field without knowing its type.
class StringSetter {
 public:
  virtual void SetValue(std::string value) = 0;

 protected:
  ~StringSetter() = default;
};

class Int64Setter {
 public:
  virtual void SetValue(int64_t value) = 0;

 protected:
  ~Int64Setter() = default;
};

class BoolSetter {
 public:
  virtual void SetValue(bool value) = 0;

 protected:
  ~BoolSetter() = default;
};

// A list of text; nullopt is the absent list, distinct from an empty one.
using OptionalStrings = std::optional<std::vector<std::string>>;

class StringSliceSetter {
 public:
  virtual void SetValue(OptionalStrings value) = 0;

 protected:
  ~StringSliceSetter() = default;
};

class SourceSetter {
 public:
  virtual void SetSource(SourcePos pos) = 0;

 protected:
  ~SourceSetter() = default;
};

class SourceGetter {
 public:
  virtual SourcePos Source() const = 0;

 protected:
  ~SourceGetter() = default;
};

namespace detail {
// What the four typed values share: the place and the set flag.
class Placed : public SourceSetter, public SourceGetter {
 public:
  void SetSource(SourcePos pos) override { source_ = std::move(pos); }
  SourcePos Source() const override { return source_; }
  bool IsSet() const { return isset_; }

 protected:
  ~Placed() = default;
  SourcePos source_;
  bool isset_ = false;
};
}  // namespace detail

class String final : public detail::Placed, public StringSetter {
 public:
  static constexpr std::string_view kTypeName = "settings.String";

  void SetValue(std::string value) override {
    value_ = std::move(value);
    isset_ = true;
  }
  const std::string& Value() const { return value_; }
  const std::string& ValueString() const { return value_; }
  String Duplicate() const { return *this; }

 private:
  std::string value_;
};

class StringSlice final : public detail::Placed, public StringSliceSetter {
 public:
  static constexpr std::string_view kTypeName = "settings.StringSlice";

  void SetValue(OptionalStrings value) override {
    value_ = std::move(value);
    isset_ = true;
  }
  const OptionalStrings& Value() const { return value_; }
  const OptionalStrings& ValueStringSlice() const { return value_; }
  // A copy whose list is its own; an absent list becomes an empty one.
  StringSlice Duplicate() const;

 private:
  OptionalStrings value_;
};

class Int64 final : public detail::Placed, public Int64Setter {
 public:
  static constexpr std::string_view kTypeName = "settings.Int64";

  void SetValue(int64_t value) override {
    value_ = value;
    isset_ = true;
  }
  int64_t Value() const { return value_; }
  int64_t ValueInt64() const { return value_; }

 private:
  int64_t value_ = 0;
};

class Bool final : public detail::Placed, public BoolSetter {
 public:
  static constexpr std::string_view kTypeName = "settings.Bool";

  void SetValue(bool value) override {
    value_ = value;
    isset_ = true;
  }
  bool Value() const { return value_; }
  bool ValueBool() const { return value_; }
  Bool Duplicate() const { return *this; }

 private:
  bool value_ = false;
};

}  // namespace settings
