// The sectioned configuration library: decodes a configuration text
// (`section "<name>" { key = value ... }` blocks, HCL version 1) into a
// caller's record of typed values, reads and sets single keys of a decoded
// record, and changes one key of a configuration file on disk while keeping
// the rest of the file and every comment.
//
// A record declares its bindings with a member `void Bind(settings::Binder&)`:
// the root record names its sections (`b.Section("ssh", SSH)`), a section
// record its keys (`b.Key("enable", Enable)`); a key bound on the root record
// is a key at the top level of the text. Names are compared exactly.
//
// The codec keeps no state; one may serve any number of records and
// threads. A record is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "errors/errors.h"
#include "settings/pos.h"
#include "settings/tagged.h"
#include "settings/values.h"

namespace settings {

class Binder;

template <class T>
concept Record = requires(T& r, Binder& b) {
  r.Bind(b);
};

struct PointerOps;

// A bound field, reached without knowing its type.
struct FieldRef {
  enum class Kind {
    kNone,     // no field
    kBool,     // plain bool
    kInt64,    // plain int64_t
    kFloat64,  // plain double
    kString,   // plain std::string
    kPointer,  // std::unique_ptr to a supported kind
    kValue,    // a class: a typed value (the interfaces below say which)
    kSection,  // a section record
    kOther,    // a kind that cannot be decoded into
  };
  Kind kind = Kind::kNone;
  void* ptr = nullptr;
  const std::type_info* type = nullptr;
  std::string type_name;                         // the field's kind, as "%T" shows it
  std::string (*format)(const void*) = nullptr;  // the field's content, as "%v" shows it
  StringSetter* string_setter = nullptr;         // kValue: the interfaces it implements
  Int64Setter* int64_setter = nullptr;
  BoolSetter* bool_setter = nullptr;
  StringSliceSetter* string_slice_setter = nullptr;
  SourceSetter* source_setter = nullptr;
  const SourceGetter* source_getter = nullptr;
  const PointerOps* pointer = nullptr;             // kPointer
  void (*bind_section)(void*, Binder&) = nullptr;  // kSection

  explicit operator bool() const { return ptr != nullptr; }
  // The field as a T, or null when it is of another type.
  template <class T>
  T* As() const {
    return type != nullptr && *type == typeid(T) ? static_cast<T*>(ptr) : nullptr;
  }
  std::string Format() const { return format != nullptr ? format(ptr) : "<nil>"; }
};

// How the decoder makes and fills the target of a std::unique_ptr field.
struct PointerOps {
  void* (*make)();
  void (*destroy)(void*);
  FieldRef (*ref)(void*);
  void (*adopt)(void* field, void* target);  // the field takes ownership
};

template <class T>
FieldRef MakeFieldRef(T& field);

// Collects the bindings a record declares.
class Binder {
 public:
  struct Entry {
    std::string Name;
    FieldRef Ref;
    bool IsSection = false;
  };

  // Ties field to a key name. An empty name binds nothing.
  template <class T>
  void Key(std::string_view name, T& field) {
    if (!name.empty()) entries_.push_back(Entry{std::string(name), MakeFieldRef(field), false});
  }
  // Ties a section record to a section name (only on a root record).
  template <Record T>
  void Section(std::string_view name, T& section) {
    if (name.empty()) return;
    FieldRef r;
    r.kind = FieldRef::Kind::kSection;
    r.ptr = &section;
    r.type = &typeid(T);
    r.type_name = "section";
    r.bind_section = [](void* p, Binder& b) { static_cast<T*>(p)->Bind(b); };
    entries_.push_back(Entry{std::string(name), r, true});
  }

  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// A root record, reached without knowing its type.
struct RecordRef {
  void* ptr = nullptr;
  void (*bind)(void*, Binder&) = nullptr;
};

template <Record T>
RecordRef RefOf(T* record) {
  return RecordRef{record, [](void* p, Binder& b) { static_cast<T*>(p)->Bind(b); }};
}

// What Get finds: the bound field (inside the record, not a copy) and where
// its value was set (line 0 when not from the text).
struct Got {
  FieldRef Field;
  SourcePos Pos;
};

// The codec's options; there are none yet.
struct Options {};

class SettingsCodec {
 public:
  // A codec; never fails. The options are accepted for form.
  static SettingsCodec New(std::optional<Options> opts = std::nullopt);

  // Decodes text into *out; filename names the text in error places. Values
  // the text does not mention keep what the record held. The first error
  // ends the walk, leaving the values decoded before it. Errors: "out must
  // be a pointer" for a null record; the reader's errors; positioned errors
  // ("At <file>:<line>:<column>: unknown section: foo", ...).
  template <Record T>
  errors::Status Decode(T* out, std::string_view filename, std::string_view text) const {
    return DecodeRecord(out != nullptr ? RefOf(out) : RecordRef{}, filename, text);
  }

  // The field bound to section.key and its place. Fails with "out must be a
  // pointer", "unknown section: %s" or "unknown key: %s in section %s".
  template <Record T>
  errors::Result<Got> Get(T* out, std::string_view section, std::string_view key) const {
    return GetField(out != nullptr ? RefOf(out) : RecordRef{}, section, key);
  }

  // Stores value into the field bound to section.key (in memory only); the
  // field's place is kept. Fails with the lookup errors of Get or when the
  // value's kind does not fit the field (plain errors, no place).
  template <Record T>
  errors::Status Set(T* out, std::string_view section, std::string_view key,
                     const Value& value) const {
    return SetField(out != nullptr ? RefOf(out) : RecordRef{}, section, key, value);
  }

  // Rewrites the file at path with section.key set to value, keeping every
  // other item and comment (in the printer's layout). A missing file (and
  // missing directories, made 0755) is created with mode 0600; an existing
  // one is replaced atomically, keeping its mode and owner, and a symbolic
  // link at path is followed to the file it names. On any failure the file
  // is left exactly as it was. Errors: the read error (other than a missing
  // file), the reader's errors, "expected flat keys under section %s",
  // "invalid set: unknown type %T trying to set %s.%s = %#v", the write's
  // error; positioned errors carry the path.
  errors::Status EditAndSave(std::string_view path, std::string_view section, std::string_view key,
                             const Value& value) const;

  // Type-erased forms of the templates above.
  errors::Status DecodeRecord(RecordRef out, std::string_view filename,
                              std::string_view text) const;
  errors::Result<Got> GetField(RecordRef out, std::string_view section, std::string_view key) const;
  errors::Status SetField(RecordRef out, std::string_view section, std::string_view key,
                          const Value& value) const;

 private:
  SettingsCodec() = default;
};

// What EditAndSave does to the file's text, in memory: text with
// section.key set to value, in the printer's layout. Fails with the reader's
// errors and EditAndSave's own, with places that name no file.
errors::Result<std::string> EditText(std::string_view text, std::string_view section,
                                     std::string_view key, const Value& value);

// ---- implementation ----

namespace detail {
template <class T>
struct IsUniquePtr : std::false_type {};
template <class U>
struct IsUniquePtr<std::unique_ptr<U>> : std::true_type {
  using Elem = U;
};

template <class T>
std::string FormatOf(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::same_as<T, std::string>) {
    return v;
  } else if constexpr (std::same_as<T, OptionalStrings>) {
    if (!v) return "[]";
    std::string s = "[";
    for (size_t i = 0; i < v->size(); ++i) s += (i > 0 ? " " : "") + (*v)[i];
    return s + "]";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (IsUniquePtr<T>::value) {
    return v ? "&" + FormatOf(*v) : "<nil>";
  } else if constexpr (requires { v.Value(); }) {
    return FormatOf(v.Value());
  } else {
    return "{}";
  }
}

std::string ArithmeticName(bool is_signed, bool is_float, size_t size);
}  // namespace detail

template <class T>
FieldRef MakeFieldRef(T& field) {
  FieldRef r;
  r.ptr = &field;
  r.type = &typeid(T);
  r.format = [](const void* p) { return detail::FormatOf(*static_cast<const T*>(p)); };
  if constexpr (std::same_as<T, bool>) {
    r.kind = FieldRef::Kind::kBool, r.type_name = "bool";
  } else if constexpr (std::same_as<T, int64_t>) {
    r.kind = FieldRef::Kind::kInt64, r.type_name = "int64";
  } else if constexpr (std::same_as<T, double>) {
    r.kind = FieldRef::Kind::kFloat64, r.type_name = "float64";
  } else if constexpr (std::same_as<T, std::string>) {
    r.kind = FieldRef::Kind::kString, r.type_name = "string";
  } else if constexpr (detail::IsUniquePtr<T>::value) {
    using U = typename detail::IsUniquePtr<T>::Elem;
    static const PointerOps ops{
        []() -> void* { return new U(); },
        [](void* p) { delete static_cast<U*>(p); },
        [](void* p) { return MakeFieldRef(*static_cast<U*>(p)); },
        [](void* f, void* p) { static_cast<T*>(f)->reset(static_cast<U*>(p)); },
    };
    U probe{};
    r.kind = FieldRef::Kind::kPointer;
    r.type_name = "*" + MakeFieldRef(probe).type_name;
    r.pointer = &ops;
  } else if constexpr (std::is_class_v<T>) {
    r.kind = FieldRef::Kind::kValue;
    if constexpr (requires { T::kTypeName; }) {
      r.type_name = std::string(T::kTypeName);
    } else {
      r.type_name = "struct";
    }
    if constexpr (std::derived_from<T, StringSetter>) r.string_setter = &field;
    if constexpr (std::derived_from<T, Int64Setter>) r.int64_setter = &field;
    if constexpr (std::derived_from<T, BoolSetter>) r.bool_setter = &field;
    if constexpr (std::derived_from<T, StringSliceSetter>) r.string_slice_setter = &field;
    if constexpr (std::derived_from<T, SourceSetter>) r.source_setter = &field;
    if constexpr (std::derived_from<T, SourceGetter>) r.source_getter = &field;
  } else {
    r.kind = FieldRef::Kind::kOther;
    if constexpr (std::is_arithmetic_v<T>) {
      r.type_name =
          detail::ArithmeticName(std::is_signed_v<T>, std::is_floating_point_v<T>, sizeof(T));
    } else {
      r.type_name = "unsupported";
    }
  }
  return r;
}

}  // namespace settings
