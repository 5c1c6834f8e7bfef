// The runtime under the generated records of the server API client. Generated
// code stays thin: each record declares its fields and accessors and hands the
// runtime a table (RecordDesc) saying, per field, its JSON key, where it lives
// and how its C++ type is read and written (a Codec). Everything that reads
// or writes JSON is here, once: keys sorted by byte on output, exact then
// case-insensitive key matching on input, unknown keys ignored, wrong JSON
// types reported while the rest of the record is still filled.
//
// How a field is held decides its JSON behaviour, so the codecs follow the
// C++ storage type:
//   T                      required value: null leaves it unchanged
//                          (an enumeration takes the empty text unless
//                          its field keeps it, FieldDesc::null_keeps)
//   std::optional<T>       absent or present; null makes it absent
//   Nullable<T>            unset, null or a value; null sets it to null
//   std::optional<vector>  a list that is either absent or a list
// Presence (whether a field is written when absent) is the field's table
// entry. Records are plain values used by one thread at a time; the tables
// are constants and the codecs are made once on first use.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "apiclient/fieldview.h"
#include "apiclient/nullable.h"
#include "errors/errors.h"
#include "jsonw/jsonw.h"
#include "jsonw/reader.h"
#include "timestamp/timestamp.h"

namespace apiclient {

// The parsed form the readers work on; it keeps members in input order, so
// when a key appears twice (or in two letter cases) the later one wins.
using Json = nlohmann::ordered_json;

// A free-form JSON object: a field that holds any object, and the Unknown
// member of a one-of record. Integers stay exact 64-bit values; only numbers
// with a fraction or an exponent are held as doubles.
using AnyMap = std::map<std::string, jsonw::Value>;

// Longest nesting of arrays and objects accepted on reading. The records
// nest a few levels; the cap keeps the recursive readers off the end of the
// stack whatever the server sends.
inline constexpr size_t kMaxJSONDepth = 512;

// How deeply text nests arrays and objects (strings skipped), without
// parsing it, so that readers with a recursive step (nlohmann's dump) can
// refuse deep text first. Malformed text gives some depth; never fails.
size_t JSONNestingDepth(std::string_view text);

// Collects the first failure of one reading. Reading goes on after a value
// of the wrong type, so the caller gets the partly filled record beside the
// error.
class ReadState {
 public:
  explicit ReadState(bool strict) : strict_(strict) {}

  // Reports that j does not fit a value of the named type at the current
  // field ("json: cannot unmarshal string into field NotFoundResponse.code
  // of type int32").
  void TypeError(const Json& j, std::string_view type_name);
  // Keeps err when it is the first failure.
  void Fail(errors::Error err);
  const errors::Error& Err() const { return err_; }
  // "field Record.key", or "value" outside any record.
  std::string Where() const;

  // Unknown keys fail only for the strict decoder.
  bool Strict() const { return strict_; }
  // The record and key being read, for messages; restored by the caller.
  std::string_view record;
  std::string_view key;
  // Where the last record read straight from the text (DecodeRecord)
  // began, set once it has read that object whole; such an object gave no
  // key twice, or it would have been given up to the tree path.
  size_t record_read_at = SIZE_MAX;

 private:
  bool strict_;
  errors::Error err_;
};

struct RecordDesc;

// How values of one C++ type are written and read.
struct Codec {
  const char* type_name;
  // Writes the value; a value that cannot be written (a time outside the
  // years 0 to 9999, an empty one-of) is recorded with w.Invalid.
  void (*write)(jsonw::Writer& w, const void* v);
  // Reads j (which may be JSON null) into the value.
  void (*read)(const Json& j, void* v, ReadState& st);
  // Whether a field that is written only when present is present.
  bool (*present)(const void* v);
  // Makes the value absent (or zero, for values that cannot be absent).
  void (*clear)(void* v);
  // The value as the printer and label selectors read it (fieldview.h).
  void (*view)(const void* v, FieldValue& out) = nullptr;
  // For a record or an optional record: the record's table, and the record
  // itself (null when absent), so the field mapper can name its fields.
  // record may be unset or answer null for values that hold no record.
  const RecordDesc* (*record)() = nullptr;
  const void* (*deref)(const void* v) = nullptr;
  // Reads the next value of r straight into the value, as read does from
  // the parsed value. Answers false to give the whole text up to the tree
  // path (which then gives the error, or reads what this one does not
  // handle): on malformed text, on a value that read would report, or on
  // anything else it leaves to read. Codecs without one are read by
  // parsing just their value (detail::DecodeWith). A codec made from
  // another with a read of its own must set its own decode (or null).
  bool (*decode)(jsonw::Reader& r, void* v, ReadState& st) = nullptr;
};

template <class T>
struct CodecOf;  // specialised below; CodecFor<T>() is the way in

template <class T>
const Codec* CodecFor() {
  return CodecOf<T>::Get();
}

// One field of a plain record's table.
struct FieldDesc {
  const char* key;
  const Codec* (*codec)();
  void* (*at)(void* record);
  // Required fields are written whatever they hold; the others only when
  // the codec says they are present.
  bool always;
  // Hand-written records that follow Go's omitempty: a field for which this
  // answers true is left out (OmitEmpty<T> below). Generated records leave
  // it unset.
  bool (*omit)(const void* v) = nullptr;
  // JSON null leaves the field as it was. Records whose description asks
  // for it set this on their required enumerations, which otherwise take
  // the empty text from null.
  bool null_keeps = false;
};

// A field of a hand-written record R's table, always written: the codec of
// the member's own type and an accessor of it.
#define VDK_RECORD_FIELD(R, key, member)                                   \
  ::apiclient::FieldDesc {                                                 \
    key, &::apiclient::CodecFor<decltype(R::member)>,                      \
        [](void* r) -> void* { return &static_cast<R*>(r)->member; }, true \
  }

// A plain record's table. A record built on a base lists only its own
// fields; the base's keys stand in the same JSON object.
struct RecordDesc {
  const char* name;
  std::span<const FieldDesc> fields;
  const RecordDesc* (*base)() = nullptr;
  void* (*to_base)(void* record) = nullptr;
  // Written in table order instead of by ascending key: the hand-written
  // records whose stored and printed forms keep their declared order.
  bool declared_order = false;
};

// Go's "empty value" of omitempty: false, 0, empty text, an empty
// enumeration text, an empty list or map, an absent optional, and an
// optional list that is absent or empty.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.Value().empty(); }) {
    return v.Value().empty();
  } else if constexpr (requires { v.has_value(); }) {
    if (!v.has_value()) return true;
    if constexpr (requires { v->empty(); }) return v->empty();
    return false;
  } else {
    return v.empty();
  }
}
template <class T>
bool OmitEmpty(const void* v) {
  return IsEmptyValue(*static_cast<const T*>(v));
}

// What the generated records and one-ofs provide.
template <class T>
concept GeneratedRecord = requires {
  { T::Descriptor() } -> std::same_as<const RecordDesc&>;
};

class EnumBase;
namespace detail {
void ReadEnum(const Json& j, EnumBase& e, std::string_view type_name, ReadState& st);
bool DecodeEnum(jsonw::Reader& r, EnumBase& e);
}  // namespace detail

// One variant member of a one-of record; the member is a std::optional of
// the variant (or of int32_t or std::string for the primitive variants).
struct VariantDesc {
  const char* name;
  const Codec* (*codec)();  // the codec of the member's std::optional
  void* (*at)(void* record);
  // The variant record's table, for one-ofs that fit by keys; null for the
  // primitive variants and for one-ofs that fit by what a variant writes.
  const RecordDesc& (*record)() = nullptr;
};

// One entry of a discriminator table: the value compared, the variant chosen.
struct DiscriminatorEntry {
  const char* value;
  size_t variant;
};

// A one-of record's table. discriminator is null for a record that picks
// its variant by trial.
struct OneOfDesc {
  const char* name;
  std::span<const VariantDesc> variants;
  const char* discriminator;
  std::span<const DiscriminatorEntry> table;
  std::optional<AnyMap>* (*unknown)(void* record);
  // How a trial tells whether a variant that read the input without error
  // fits it. By default: unless the variant writes back exactly {}. By
  // keys: every key of the object is one of the variant's (exactly or
  // ignoring ASCII letter case, as reading matches them) and every key the
  // variant always writes is among the object's; a primitive variant fits
  // a value of its JSON type. A variant's own output then fits it and no
  // other variant whose keys differ, which the default cannot promise once
  // variants have required keys (they write them whatever they read).
  bool fit_by_keys = false;
};

// The base of every generated enumeration: a text that may hold any value,
// also one outside the enumeration's table of allowed values. The generated
// type adds IsValid, which checks the table.
class EnumBase {
 public:
  EnumBase() = default;
  EnumBase(std::string v) : value_(std::move(v)) {}  // NOLINT: implicit by design
  EnumBase(const char* v) : value_(v) {}             // NOLINT
  EnumBase(std::string_view v) : value_(v) {}        // NOLINT

  const std::string& Value() const { return value_; }
  friend bool operator==(const EnumBase& a, const EnumBase& b) { return a.value_ == b.value_; }
  friend bool operator==(const EnumBase& a, std::string_view b) { return a.value_ == b; }
  // Without this a literal would convert both ways and the comparison be ambiguous.
  friend bool operator==(const EnumBase& a, const char* b) { return a.value_ == b; }

 private:
  friend void detail::ReadEnum(const Json&, EnumBase&, std::string_view, ReadState&);
  friend bool detail::DecodeEnum(jsonw::Reader&, EnumBase&);
  std::string value_;
};

// The generated enumeration T derives from Enum<T>.
template <class T>
class Enum : public EnumBase {
 public:
  using EnumBase::EnumBase;

  // A new optional value holding a copy, for optional enumeration fields.
  std::optional<T> Ptr() const { return static_cast<const T&>(*this); }
  // Stores any JSON string as it is, without looking at the table; null
  // stores the empty text. Any other JSON value fails and leaves the value
  // unchanged.
  errors::Status UnmarshalJSON(std::string_view text);
};
template <class T>
concept GeneratedOneOf = requires {
  { T::OneOfDescriptor() } -> std::same_as<const OneOfDesc&>;
};

// The interface that every plain record satisfies (and one-ofs,
// enumerations and nullable wrappers do not).
template <class T>
concept MappedNullable = requires(const T& t) {
  { t.ToMap() } -> std::same_as<errors::Result<AnyMap>>;
};

namespace detail {

bool IsNull(const Json& j);
errors::Result<std::string> MarshalWith(const Codec* c, const void* v);
// Whether two keys are equal ignoring ASCII letter case, as reading matches them.
bool EqualFoldASCII(std::string_view a, std::string_view b);
errors::Status UnmarshalWith(std::string_view text, const Codec* c, void* v, bool strict);
errors::Result<AnyMap> ToMap(const RecordDesc& d, const void* record);

void WriteRecord(jsonw::Writer& w, const RecordDesc& d, const void* record);
// The views of a record (kRecord, its fields in table order, bases after
// its own fields) and of a one-of (kOneOf with its JSON, "{}" when it
// cannot be written).
void ViewRecord(const RecordDesc& d, const void* record, FieldValue& out);
void ViewOneOf(const OneOfDesc& d, const void* record, FieldValue& out);
// The view of an absent value of type T: lists and maps are empty (as a
// missing list reads), a free-form object is null, anything else absent.
template <class T>
void ViewAbsent(FieldValue& out);
void ReadRecord(const Json& j, const RecordDesc& d, void* record, ReadState& st);
void WriteOneOf(jsonw::Writer& w, const OneOfDesc& d, const void* record);
errors::Status UnmarshalOneOf(std::string_view text, const OneOfDesc& d, void* record);
void ReadOneOf(const Json& j, const OneOfDesc& d, void* record, ReadState& st);
void WriteEnum(jsonw::Writer& w, const EnumBase& e);
void ReadEnum(const Json& j, EnumBase& e, std::string_view type_name, ReadState& st);

// Reads a JSON array: checks the type, calls reset, then for each element
// reads it into the slot that append returns.
void ReadArray(const Json& j, void* list, void (*reset)(void*), void* (*append)(void*),
               const Codec* elem, std::string_view type_name, ReadState& st);
// Reads a JSON object into a map: for each member, reads it into the fresh
// slot that slot returns. Members already in the map stay; null resets it.
void ReadMap(const Json& j, void* map, void (*reset)(void*),
             void* (*slot)(void*, const std::string&), const Codec* elem,
             std::string_view type_name, ReadState& st);

// Reading straight from the text (decode.cpp), the way the readers above
// read the parsed value, for text that reads without any error. Each
// answers false to give the text up to the tree path (Codec::decode).
//
// The whole text into v: true when it read without error, v then holding
// what the tree path would have read; on false v is in an unknown state.
bool DecodeText(std::string_view text, const Codec* c, void* v);
// The next value by c's decode, or by parsing only that value and reading
// it with c's read when c has no decode.
bool DecodeWith(const Codec* c, jsonw::Reader& r, void* v, ReadState& st);
bool DecodeRecord(jsonw::Reader& r, const RecordDesc& d, void* record, ReadState& st);
bool DecodeOneOf(jsonw::Reader& r, const OneOfDesc& d, const Codec* self, void* record,
                 ReadState& st);
// reserve makes room for n elements of elem_size bytes each.
bool DecodeArray(jsonw::Reader& r, void* list, void (*reset)(void*), void* (*append)(void*),
                 void (*reserve)(void*, size_t), size_t elem_size, const Codec* elem,
                 ReadState& st);
bool DecodeMap(jsonw::Reader& r, void* map, void (*reset)(void*),
               void* (*slot)(void*, const std::string&), const Codec* elem, ReadState& st);
inline bool NextIsNull(jsonw::Reader& r) { return r.Peek() == jsonw::Reader::Kind::kNull; }

// Whether v is one of the table's entries, byte for byte.
template <size_t N>
bool InTable(std::string_view v, const std::array<std::string_view, N>& table) {
  for (std::string_view e : table) {
    if (e == v) return true;
  }
  return false;
}

// The zero value handed out by getters of absent fields.
template <class T>
const T& Zero() {
  static const T zero{};
  return zero;
}

}  // namespace detail

// Writes v as compact JSON. Fails only when a value inside cannot be
// written (a time outside the years 0 to 9999, a one-of holding nothing).
template <class T>
errors::Result<std::string> Marshal(const T& v) {
  return detail::MarshalWith(CodecFor<T>(), &v);
}

// Reads one JSON value into v by the reading rules of v's type. Malformed
// text or text nested deeper than kMaxJSONDepth fails and leaves v as it
// was; a value of the wrong type fails after the rest has been read, so v
// may be partly filled.
//
// Text is read straight into a copy of v first, which replaces v when the
// whole text read without error. Anything else (an error, a key given twice,
// bytes that are not UTF-8) is read again through the parsed value, the
// tree path, which alone gives errors and partly filled records: both
// paths read the same values from any text that reads cleanly.
template <class T>
errors::Status Unmarshal(std::string_view text, T& v) {
  if constexpr (std::is_copy_constructible_v<T> && std::is_move_assignable_v<T>) {
    T next = v;
    if (detail::DecodeText(text, CodecFor<T>(), &next)) {
      v = std::move(next);
      return {};
    }
  }
  return detail::UnmarshalWith(text, CodecFor<T>(), &v, false);
}

namespace detail {
// Unmarshal by the tree path alone, for tests that hold the two paths to
// each other.
template <class T>
errors::Status UnmarshalByTree(std::string_view text, T& v) {
  return UnmarshalWith(text, CodecFor<T>(), &v, false);
}
}  // namespace detail

// Like Unmarshal, but reads only the first JSON value of the text (what
// follows it is not looked at) and fails on a key that no field of the
// record matches.
template <class T>
errors::Status StrictUnmarshal(std::string_view text, T& v) {
  return detail::UnmarshalWith(text, CodecFor<T>(), &v, true);
}

// ---- codecs of the primitive types (defined in codec.cpp) ----
template <>
struct CodecOf<std::string> {
  static const Codec* Get();
};
template <>
struct CodecOf<int32_t> {
  static const Codec* Get();
};
template <>
struct CodecOf<int64_t> {
  static const Codec* Get();
};
template <>
struct CodecOf<uint32_t> {
  static const Codec* Get();
};
template <>
struct CodecOf<bool> {
  static const Codec* Get();
};
template <>
struct CodecOf<timestamp::Time> {
  static const Codec* Get();
};
template <>
struct CodecOf<jsonw::Value> {
  static const Codec* Get();
};
template <>
struct CodecOf<AnyMap> {
  static const Codec* Get();
};

// A JSON value kept as text until its reader decodes it (what Go calls a
// RawMessage). Read: the value's compact text, "null" for JSON null. Written
// as that text; empty text is written as null.
struct RawMessage {
  std::string Text;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};
template <>
struct CodecOf<RawMessage> {
  static const Codec* Get();
};

// ---- codecs built from others ----
template <class T>
struct CodecOf<std::optional<T>> {
  static const Codec* Get() {
    static const Codec c{
        CodecFor<T>()->type_name,
        [](jsonw::Writer& w, const void* v) {
          const auto& o = *static_cast<const std::optional<T>*>(v);
          if (o) {
            CodecFor<T>()->write(w, &*o);
          } else {
            w.Null();
          }
        },
        [](const Json& j, void* v, ReadState& st) {
          auto& o = *static_cast<std::optional<T>*>(v);
          if (detail::IsNull(j)) {
            o.reset();
            return;
          }
          if (!o) o.emplace();
          CodecFor<T>()->read(j, &*o, st);
        },
        [](const void* v) { return static_cast<const std::optional<T>*>(v)->has_value(); },
        [](void* v) { static_cast<std::optional<T>*>(v)->reset(); },
        [](const void* v, FieldValue& out) {
          const auto& o = *static_cast<const std::optional<T>*>(v);
          if (!o) return detail::ViewAbsent<T>(out);
          if (CodecFor<T>()->view) CodecFor<T>()->view(&*o, out);
          out.Ref = true;
        },
        []() -> const RecordDesc* {
          return CodecFor<T>()->record ? CodecFor<T>()->record() : nullptr;
        },
        [](const void* v) -> const void* {
          const auto& o = *static_cast<const std::optional<T>*>(v);
          return o && CodecFor<T>()->deref ? CodecFor<T>()->deref(&*o) : nullptr;
        },
        [](jsonw::Reader& r, void* v, ReadState& st) {
          auto& o = *static_cast<std::optional<T>*>(v);
          if (detail::NextIsNull(r)) {
            o.reset();
            return r.Null();
          }
          if (!o) o.emplace();
          return detail::DecodeWith(CodecFor<T>(), r, &*o, st);
        },
    };
    return &c;
  }
};

template <class T>
struct CodecOf<Nullable<T>> {
  static const Codec* Get() {
    static const Codec c{
        CodecFor<T>()->type_name,
        [](jsonw::Writer& w, const void* v) {
          const T* x = static_cast<const Nullable<T>*>(v)->Get();
          if (x) {
            CodecFor<T>()->write(w, x);
          } else {
            w.Null();
          }
        },
        [](const Json& j, void* v, ReadState& st) {
          auto& n = *static_cast<Nullable<T>*>(v);
          // Set first: a value that fails to read still leaves the wrapper
          // set.
          if (detail::IsNull(j)) {
            n.Set(nullptr);
            return;
          }
          if (!n.Get()) n.Set(T{});
          CodecFor<T>()->read(j, n.Get(), st);
        },
        [](const void* v) { return static_cast<const Nullable<T>*>(v)->IsSet(); },
        [](void* v) { static_cast<Nullable<T>*>(v)->Unset(); },
        [](const void* v, FieldValue& out) {
          const T* x = static_cast<const Nullable<T>*>(v)->Get();
          if (!x) return;
          if (CodecFor<T>()->view) CodecFor<T>()->view(x, out);
          out.Ref = true;
        },
        nullptr,
        nullptr,
        [](jsonw::Reader& r, void* v, ReadState& st) {
          auto& n = *static_cast<Nullable<T>*>(v);
          if (detail::NextIsNull(r)) {
            n.Set(nullptr);
            return r.Null();
          }
          if (!n.Get()) n.Set(T{});
          return detail::DecodeWith(CodecFor<T>(), r, n.Get(), st);
        },
    };
    return &c;
  }
};

template <class T>
struct CodecOf<std::vector<T>> {
  static const Codec* Get() {
    static const Codec c{
        "list",
        [](jsonw::Writer& w, const void* v) {
          w.BeginArray();
          for (const T& e : *static_cast<const std::vector<T>*>(v)) CodecFor<T>()->write(w, &e);
          w.EndArray();
        },
        [](const Json& j, void* v, ReadState& st) {
          detail::ReadArray(
              j, v, [](void* l) { static_cast<std::vector<T>*>(l)->clear(); },
              [](void* l) -> void* { return &static_cast<std::vector<T>*>(l)->emplace_back(); },
              CodecFor<T>(), "list", st);
        },
        [](const void*) { return true; },
        [](void* v) { static_cast<std::vector<T>*>(v)->clear(); },
        [](const void* v, FieldValue& out) {
          out.kind = FieldValue::Kind::kList;
          for (const T& e : *static_cast<const std::vector<T>*>(v)) {
            if (CodecFor<T>()->view) CodecFor<T>()->view(&e, out.Elems.emplace_back());
          }
        },
        nullptr,
        nullptr,
        [](jsonw::Reader& r, void* v, ReadState& st) {
          return detail::DecodeArray(
              r, v, [](void* l) { static_cast<std::vector<T>*>(l)->clear(); },
              [](void* l) -> void* { return &static_cast<std::vector<T>*>(l)->emplace_back(); },
              [](void* l, size_t n) { static_cast<std::vector<T>*>(l)->reserve(n); }, sizeof(T),
              CodecFor<T>(), st);
        },
    };
    return &c;
  }
};

template <class T>
struct CodecOf<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static const Codec* Get() {
    static const Codec c{
        "map",
        [](jsonw::Writer& w, const void* v) {
          // std::map orders std::string keys by unsigned bytes, the order
          // the output wants.
          w.BeginObject();
          for (const auto& [k, e] : *static_cast<const Map*>(v)) {
            w.Key(k);
            CodecFor<T>()->write(w, &e);
          }
          w.EndObject();
        },
        [](const Json& j, void* v, ReadState& st) {
          detail::ReadMap(
              j, v, [](void* m) { static_cast<Map*>(m)->clear(); },
              [](void* m, const std::string& k) -> void* {
                T& slot = (*static_cast<Map*>(m))[k];
                slot = T{};
                return &slot;
              },
              CodecFor<T>(), "map", st);
        },
        [](const void*) { return true; },
        [](void* v) { static_cast<Map*>(v)->clear(); },
        [](const void* v, FieldValue& out) {
          out.kind = FieldValue::Kind::kMap;
          for (const auto& [k, e] : *static_cast<const Map*>(v)) {
            out.Keys.push_back(k);
            if (CodecFor<T>()->view) CodecFor<T>()->view(&e, out.Elems.emplace_back());
          }
        },
        nullptr,
        nullptr,
        [](jsonw::Reader& r, void* v, ReadState& st) {
          return detail::DecodeMap(
              r, v, [](void* m) { static_cast<Map*>(m)->clear(); },
              [](void* m, const std::string& k) -> void* {
                T& slot = (*static_cast<Map*>(m))[k];
                slot = T{};
                return &slot;
              },
              CodecFor<T>(), st);
        },
    };
    return &c;
  }
};

template <GeneratedRecord T>
struct CodecOf<T> {
  static const Codec* Get() {
    static const Codec c{
        T::Descriptor().name,
        [](jsonw::Writer& w, const void* v) { detail::WriteRecord(w, T::Descriptor(), v); },
        [](const Json& j, void* v, ReadState& st) {
          detail::ReadRecord(j, T::Descriptor(), v, st);
        },
        [](const void*) { return true; },
        [](void* v) { *static_cast<T*>(v) = T{}; },
        [](const void* v, FieldValue& out) { detail::ViewRecord(T::Descriptor(), v, out); },
        []() -> const RecordDesc* { return &T::Descriptor(); },
        [](const void* v) { return v; },
        [](jsonw::Reader& r, void* v, ReadState& st) {
          return detail::DecodeRecord(r, T::Descriptor(), v, st);
        },
    };
    return &c;
  }
};

template <GeneratedOneOf T>
struct CodecOf<T> {
  static const Codec* Get() {
    static const Codec c{
        T::OneOfDescriptor().name,
        [](jsonw::Writer& w, const void* v) { detail::WriteOneOf(w, T::OneOfDescriptor(), v); },
        [](const Json& j, void* v, ReadState& st) {
          detail::ReadOneOf(j, T::OneOfDescriptor(), v, st);
        },
        [](const void*) { return true; },
        [](void* v) { *static_cast<T*>(v) = T{}; },
        [](const void* v, FieldValue& out) { detail::ViewOneOf(T::OneOfDescriptor(), v, out); },
        nullptr,
        nullptr,
        [](jsonw::Reader& r, void* v, ReadState& st) {
          return detail::DecodeOneOf(r, T::OneOfDescriptor(), CodecFor<T>(), v, st);
        },
    };
    return &c;
  }
};

template <class T>
requires std::derived_from<T, EnumBase>
struct CodecOf<T> {
  static const Codec* Get() {
    static const Codec c{
        T::kTypeName,
        [](jsonw::Writer& w, const void* v) { detail::WriteEnum(w, *static_cast<const T*>(v)); },
        [](const Json& j, void* v, ReadState& st) {
          detail::ReadEnum(j, *static_cast<T*>(v), T::kTypeName, st);
        },
        [](const void*) { return true; },
        [](void* v) { *static_cast<T*>(v) = T{}; },
        [](const void* v, FieldValue& out) {
          out.kind = FieldValue::Kind::kText;
          out.Text = static_cast<const T*>(v)->Value();
        },
        nullptr,
        nullptr,
        [](jsonw::Reader& r, void* v, ReadState&) {
          return detail::DecodeEnum(r, *static_cast<T*>(v));
        },
    };
    return &c;
  }
};

// A one-of record read from text: like Unmarshal, with the one-of's own
// messages also for text that is not JSON.
template <GeneratedOneOf T>
errors::Status Unmarshal(std::string_view text, T& v) {
  T next = v;
  if (detail::DecodeText(text, CodecFor<T>(), &next)) {
    v = std::move(next);
    return {};
  }
  return detail::UnmarshalOneOf(text, T::OneOfDescriptor(), &v);
}

namespace detail {
template <GeneratedOneOf T>
errors::Status UnmarshalByTree(std::string_view text, T& v) {
  return UnmarshalOneOf(text, T::OneOfDescriptor(), &v);
}
}  // namespace detail

template <class T>
errors::Status Enum<T>::UnmarshalJSON(std::string_view text) {
  return Unmarshal(text, static_cast<T&>(*this));
}

template <class T>
errors::Result<std::string> Nullable<T>::MarshalJSON() const {
  return Marshal(*this);
}

template <class T>
errors::Status Nullable<T>::UnmarshalJSON(std::string_view text) {
  Set(nullptr);
  return Unmarshal(text, *this);
}

// True for what holds no value at all: an empty std::optional, a null
// pointer, a fixed-size array of zero values. Text, numbers, booleans,
// lists and records are never nil, so an empty but present list is present.
inline bool IsNil(std::nullptr_t) { return true; }
template <class T>
bool IsNil(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool IsNil(const T* p) {
  return p == nullptr;
}
template <class T, size_t N>
bool IsNil(const std::array<T, N>& a) {
  for (const T& e : a) {
    if (!(e == T{})) return false;
  }
  return true;
}
template <class T>
requires(!std::is_pointer_v<T>) bool IsNil(const T&) { return false; }

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
void ViewAbsent(FieldValue& out) {
  if constexpr (IsOptional<T>::value) {
    ViewAbsent<typename T::value_type>(out);
  } else if constexpr (std::is_same_v<T, AnyMap>) {
    out.kind = FieldValue::Kind::kObject;
    out.Object = jsonw::Value();
  } else if constexpr (requires { typename T::key_type; }) {
    out.kind = FieldValue::Kind::kMap;
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    out.kind = FieldValue::Kind::kList;
  }
}
}  // namespace detail

}  // namespace apiclient
