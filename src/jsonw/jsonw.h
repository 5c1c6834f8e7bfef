// JSON output of the program. Parsing stays with nlohmann::json; writing is
// ours so the bytes are exactly what users and their scripts already get:
// Go's encoding/json escaping (HTML-safe by default), shortest round-trip
// numbers, the layout of Go's MarshalIndent, and object keys sorted or in the
// order they were declared, as the caller asks.
//
// Two layers: Writer streams one document with nesting checked as it goes;
// Value is a small document that records are built into and then encoded
// (Encode, or Write into a running Writer). nlohmann::json values can be
// encoded the same way (EncodeJson). A Writer or Value is used by one thread
// at a time; the free functions are safe from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "errors/errors.h"

namespace jsonw {

// NaN and infinite numbers, and nlohmann binary values: JSON has no form for
// them. Errors from encoding wrap this one ("unsupported JSON value: NaN").
const errors::Error& ErrUnsupportedValue();
// Text given to Writer::Raw that is not one JSON value.
const errors::Error& ErrInvalidRaw();

struct Options {
  // Go's MarshalIndent layout when true: each member or element on its own
  // line, starting with prefix and then indent once per level of nesting,
  // and ": " after keys. The first line has no prefix and there is no final
  // newline; "{}" and "[]" stay on one line. When false the output has no
  // insignificant whitespace at all.
  bool indented = false;
  std::string prefix;
  std::string indent;
  // Writes '<', '>' and '&' as \u003c, \u003e and \u0026 so that the output
  // can be placed inside HTML. Go's default, and ours.
  bool escape_html = true;
};

// Options for the indented layout with this prefix and indent.
inline Options Indented(std::string prefix, std::string indent) {
  Options o;
  o.indented = true;
  o.prefix = std::move(prefix);
  o.indent = std::move(indent);
  return o;
}

enum class KeyOrder {
  kSorted,    // by the bytes of the key, as Go writes map keys
  kDeclared,  // in the order members were added, as Go writes struct fields
};

// Streams one JSON document into a string. Calls must nest properly: a Key
// before each value inside an object and never elsewhere, each End matching
// its Begin, one top-level value. Breaking these rules is a bug in the
// calling code, not bad input, so the Writer prints what was wrong and
// aborts the process. Values that cannot be encoded (NaN, invalid Raw text)
// are not bugs: the writer records the first such error, keeps accepting
// calls so the caller need not check each one, and Finish returns it.
class Writer {
 public:
  explicit Writer(Options opts = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next member; escaped as strings are.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t n);
  Writer& Uint(uint64_t n);
  // NaN and infinities record ErrUnsupportedValue (see Invalid).
  Writer& Double(double v);
  // A float in its own shortest form (0.1f is 0.1); NaN and infinities as
  // for Double.
  Writer& Float(float v);
  Writer& Bool(bool b);
  Writer& Null();
  // Already encoded JSON, checked to be exactly one JSON value and then
  // written as part of this document, as Go writes a RawMessage: its
  // insignificant whitespace dropped, '<', '>', '&', U+2028 and U+2029 in its
  // strings escaped when escape_html is on, and laid out with the document's
  // indentation. Its tokens (numbers, escapes, key order) stay as given.
  // Text that is not one JSON value records ErrInvalidRaw.
  Writer& Raw(std::string_view json);
  // Stands for a value that cannot be written: takes a value's place in the
  // nesting, writes nothing, and makes Finish return err (first one wins).
  // For encoders of other document types.
  Writer& Invalid(errors::Error err);

  // True once the top-level value is complete.
  bool Complete() const { return root_done_; }

  // The document, or the first recorded error. Either way the writer is
  // then empty and ready for a new document. Calling it before the document
  // is complete is a bug (aborts).
  errors::Result<std::string> Finish();

 private:
  struct Frame {
    bool object;
    size_t count;  // members or elements written so far
  };
  void BeforeValue();
  void AfterValue();
  void NewLine(size_t depth);
  void AppendRaw(std::string_view json);
  Writer& Close(bool object);

  Options opts_;
  std::string out_;
  std::vector<Frame> stack_;
  bool key_pending_ = false;
  bool root_done_ = false;
  errors::Error err_;
};

// A JSON document built in memory. Objects keep their members in the order
// they were added; the encoder sorts them when asked. Records with map-like
// fields inside declaration-ordered objects can add the map's entries sorted
// and encode with KeyOrder::kDeclared.
class Value {
 public:
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  // The order of the alternatives in Data.
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };
  using Data =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object>;

  // Constructors are defined below the class, where Member is complete
  // (the variant's special members need every alternative complete).
  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  // Signed integers are kept as int64_t, unsigned ones as uint64_t, exactly.
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n);
  Value(double d);
  // Kept as the double with the float's shortest digits, so it encodes as
  // the float would (0.1f as 0.1).
  Value(float f);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value MakeObject();
  static Value MakeArray();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  const Data& data() const { return data_; }

  // Sets member key of an object: an existing member keeps its place and
  // takes the new value, a new one goes last. Returns *this for chaining.
  // Linear in the number of members. Calling it on a non-object is a bug
  // (aborts).
  Value& Set(std::string key, Value v);
  // Appends to an array; returns *this. On a non-array it aborts.
  Value& Append(Value v);

 private:
  Data data_;
};

struct Value::Member {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <std::integral T>
requires(!std::same_as<T, bool>) Value::Value(T n) {
  if constexpr (std::is_signed_v<T>) {
    data_ = static_cast<int64_t>(n);
  } else {
    data_ = static_cast<uint64_t>(n);
  }
}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::MakeObject() { return Value(Object{}); }
inline Value Value::MakeArray() { return Value(Array{}); }

// The encoded document, or an error wrapping ErrUnsupportedValue when it
// holds a NaN or infinite number.
errors::Result<std::string> Encode(const Value& v, KeyOrder order, const Options& opts = {});
// Writes v as the next value of w (errors are recorded in w).
void Write(Writer& w, const Value& v, KeyOrder order);

// The same for nlohmann documents. nlohmann::json keeps object keys sorted
// by their bytes already, so there is no order to choose; ordered_json keeps
// insertion order, which kDeclared writes as is. Errors also cover binary
// values, which have no JSON form.
errors::Result<std::string> EncodeJson(const nlohmann::json& v, const Options& opts = {});
errors::Result<std::string> EncodeJson(const nlohmann::ordered_json& v, KeyOrder order,
                                       const Options& opts = {});
void WriteJson(Writer& w, const nlohmann::json& v);
void WriteJson(Writer& w, const nlohmann::ordered_json& v, KeyOrder order);

}  // namespace jsonw
