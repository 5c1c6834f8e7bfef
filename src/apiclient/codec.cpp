/*
 * Writes, reads and views C++ values as JSON through type-erased tables: a Codec of function
 * pointers per type, and a RecordDesc whose fields name their codecs. Writing pushes a value into
 * a jsonw::Writer, and a value that cannot be written surfaces as the error of Finish. Tree
 * reading parses the text first and then walks the parsed value, with ReadState carrying the
 * current field name and the first failure through the recursion. The decode entries take the same
 * values directly from a jsonw::Reader and answer false for whatever they leave to the tree.
 * Record functions share one flattened list of own and base fields, whose order settles which
 * field owns a key.
 */
#include "apiclient/codec.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "apiclient/parse.h"
#include "apiclient/sentinels.h"
#include "text/sprintf.h"

namespace apiclient {

namespace {

// How a JSON value is named in type errors: its kind, and for a number the
// number itself, so "cannot unmarshal number 3000000000" shows the range.
std::string Describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + j.dump();
    default:
      return "value";
  }
}

template <class Int>
void ReadInt(const Json& j, void* v, ReadState& st, std::string_view type_name) {
  // Null counts as read and leaves the target as it was.
  if (j.is_null()) return;
  // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
  // fetching 9223372036854775808 as int64_t would wrap to a negative number. For int32_t,
  // 3000000000 enters here, fails the range test against 2147483647 and falls through to the type
  // error with the target untouched.
  if (j.is_number_unsigned()) {
    const uint64_t n = j.get<uint64_t>();
    if (std::in_range<Int>(n)) {
      *static_cast<Int*>(v) = static_cast<Int>(n);
      return;
    }
  } else if (j.is_number_integer()) {
    const int64_t n = j.get<int64_t>();
    if (std::in_range<Int>(n)) {
      *static_cast<Int*>(v) = static_cast<Int>(n);
      return;
    }
  }
  // Fractions, exponents, out-of-range numbers and other JSON types.
  st.TypeError(j, type_name);
}

// For types that have no absent state of their own. Absence comes from the std::optional and
// Nullable codecs wrapped around them.
bool AlwaysPresent(const void*) { return true; }

// ReadInt's rules for the next value of r; anything ReadInt reports gives
// the text up.
template <class Int>
bool DecodeInt(jsonw::Reader& r, void* v) {
  // The null is consumed so that the reader moves past it, while the target keeps its value, as in
  // ReadInt.
  if (detail::NextIsNull(r)) return r.Null();
  jsonw::Reader::Number n;
  if (r.Peek() != jsonw::Reader::Kind::kNumber || !r.Num(n)) return false;
  // The parsed kind decides here, not the numeric value: a number that is neither kUint nor kInt
  // ends at the final false, even if it is whole.
  if (n.kind == jsonw::Reader::Number::Kind::kUint && std::in_range<Int>(n.u)) {
    *static_cast<Int*>(v) = static_cast<Int>(n.u);
    return true;
  }
  if (n.kind == jsonw::Reader::Number::Kind::kInt && std::in_range<Int>(n.i)) {
    *static_cast<Int*>(v) = static_cast<Int>(n.i);
    return true;
  }
  return false;
}

// While one lives on a thread, times that RFC 3339 cannot express (years
// outside 0 to 9999, offsets of a day or more) are written in its shape
// anyway instead of failing the document: ToMap succeeds where MarshalJSON
// fails.
struct TimesUnchecked {
  static thread_local bool active;
  // This initializer runs before the constructor body sets the flag, so it captures the state of
  // the enclosing scope. Restoring that state instead of false keeps an outer instance in force
  // when an inner one ends.
  bool saved = active;
  TimesUnchecked() { active = true; }
  ~TimesUnchecked() { active = saved; }
  TimesUnchecked(const TimesUnchecked&) = delete;
  TimesUnchecked& operator=(const TimesUnchecked&) = delete;
};
thread_local bool TimesUnchecked::active = false;

}  // namespace

namespace detail {

bool IsNull(const Json& j) { return j.is_null(); }

jsonw::Value ToValue(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return jsonw::Value(j.get<bool>());
    case Json::value_t::number_integer:
      return jsonw::Value(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
      const uint64_t n = j.get<uint64_t>();
      // Values that fit are stored as signed, so 5 has one representation whichever integer kind
      // the parser chose. 9223372036854775807 still becomes int64_t; 9223372036854775808 stays
      // unsigned and exact.
      if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return jsonw::Value(static_cast<int64_t>(n));
      }
      return jsonw::Value(n);
    }
    case Json::value_t::number_float:
      return jsonw::Value(j.get<double>());
    case Json::value_t::string:
      return jsonw::Value(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      jsonw::Value a = jsonw::Value::MakeArray();
      for (const Json& e : j) a.Append(ToValue(e));
      return a;
    }
    case Json::value_t::object: {
      // The parsed form holds each key once (parse.cpp), so the members go
      // in as they are, without Set's search for an earlier one.
      jsonw::Value::Object o;
      o.reserve(j.size());
      for (const auto& [k, e] : j.items()) o.push_back({k, ToValue(e)});
      return jsonw::Value(std::move(o));
    }
    // JSON null arrives here and becomes a default-constructed Value.
    default:
      return jsonw::Value();
  }
}

void ReadIntoAnyMap(const Json& j, AnyMap& m) {
  // Merges into m: a key already there is overwritten, and keys that j lacks stay. Callers that
  // want a replacement must pass an empty map or clear it first.
  for (const auto& [k, e] : j.items()) m[k] = ToValue(e);
}

errors::Result<std::string> MarshalWith(const Codec* c, const void* v) {
  jsonw::Writer w;
  c->write(w, v);
  return w.Finish();
}

errors::Status UnmarshalWith(std::string_view text, const Codec* c, void* v, bool strict) {
  // Strict reading stops after the first value, so text behind it is not an error; the other mode
  // takes the text as a whole. A parse failure returns before v is touched.
  auto j = Parse(text, strict ? ParseMode::kFirstValue : ParseMode::kWhole);
  if (!j) return errors::Fail(j.error());
  ReadState st(strict);
  c->read(*j, v, st);
  // Checked after the read has finished; nothing is rolled back, so v keeps the fields that did
  // read.
  if (st.Err()) return errors::Fail(st.Err());
  return {};
}

errors::Result<AnyMap> ToMap(const RecordDesc& d, const void* record) {
  jsonw::Writer w;
  {
    // The map holds a time that RFC 3339 cannot express as its text all
    // the same; only encoding the record as JSON refuses it.
    TimesUnchecked unchecked;
    // Must run inside the scope above, because the time codec looks at the flag at the moment it
    // writes.
    WriteRecord(w, d, record);
  }
  // Other failures recorded while writing, such as a one-of holding nothing, still end the
  // conversion here.
  auto text = w.Finish();
  if (!text) return errors::Fail(text.error());
  // Going through text gives the map the JSON form of each field: a time or an enumeration arrives
  // as a string, a nested record as an object.
  auto j = Parse(*text, ParseMode::kWhole);
  if (!j) return errors::Fail(j.error());
  AnyMap m;
  ReadIntoAnyMap(*j, m);
  return m;
}

namespace {

// Borrowed pointers into the field table and the record. Entries must not outlive either one.
struct Entry {
  const FieldDesc* field;
  void* value;
};

// The fields of d and of its bases, own fields first: an own field shadows
// a base field of the same key.
void CollectFields(const RecordDesc& d, void* record, std::vector<Entry>& out) {
  for (const FieldDesc& f : d.fields) out.push_back({&f, f.at(record)});
  // The base's accessors cast void* to the base type, so they need the address that to_base gives;
  // a base subobject need not start where the derived record does.
  if (d.base) CollectFields(*d.base(), d.to_base(record), out);
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Sequences of different length compare unequal. Only A to Z are folded, by adding 32 ('A' 65
  // becomes 'a' 97), so bytes outside ASCII must match exactly.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

void WriteRecord(jsonw::Writer& w, const RecordDesc& d, const void* record) {
  std::vector<Entry> fields;
  // The accessors take a mutable pointer, hence the cast; the entries are then used just for
  // present, omit and write, which take const pointers.
  CollectFields(d, const_cast<void*>(record), fields);
  std::vector<Entry> out;
  out.reserve(fields.size());
  for (const Entry& e : fields) {
    // Absent fields are dropped before shadowing is checked. An own field that is left out
    // therefore does not hide a base field of the same key, and the base's value is written
    // instead.
    if (!e.field->always && !e.field->codec()->present(e.value)) continue;
    // Applies to required fields too: omit can drop a field whose always flag is set.
    if (e.field->omit != nullptr && e.field->omit(e.value)) continue;
    // Keys are C strings, so one side is made a string_view to compare characters instead of
    // addresses.
    const bool shadowed = std::ranges::any_of(
        out, [&](const Entry& o) { return std::string_view(o.field->key) == e.field->key; });
    if (!shadowed) out.push_back(e);
  }
  // Keys are unique here, so any sort gives the one order.
  if (!d.declared_order) {
    // string_view orders characters as unsigned bytes: "Zone" (90) comes before "name" (110), and
    // non-ASCII keys come after both.
    std::ranges::sort(out, [](const Entry& a, const Entry& b) {
      return std::string_view(a.field->key) < std::string_view(b.field->key);
    });
  }
  w.BeginObject();
  for (const Entry& e : out) {
    w.Key(e.field->key);
    e.field->codec()->write(w, e.value);
  }
  w.EndObject();
}

void ViewRecord(const RecordDesc& d, const void* record, FieldValue& out) {
  // Expects out to be fresh, since keys and elements are appended. Unlike WriteRecord it lists
  // absent and omittable fields as well, so here an absent own field does hide a base field of the
  // same key.
  std::vector<Entry> fields;
  CollectFields(d, const_cast<void*>(record), fields);
  out.kind = FieldValue::Kind::kRecord;
  out.RecordName = d.name;
  for (const Entry& e : fields) {
    if (std::ranges::find(out.Keys, std::string_view(e.field->key)) != out.Keys.end()) continue;
    out.Keys.emplace_back(e.field->key);
    // The element is added even when the codec has no view, so that Keys[i] and Elems[i] keep
    // describing the same field.
    FieldValue& v = out.Elems.emplace_back();
    if (const Codec* c = e.field->codec(); c->view) c->view(e.value, v);
  }
}

void ViewOneOf(const OneOfDesc& d, const void* record, FieldValue& out) {
  jsonw::Writer w;
  WriteOneOf(w, d, record);
  auto text = w.Finish();
  out.kind = FieldValue::Kind::kOneOf;
  // A write failure is swallowed here, because a view has no way to report one.
  out.Text = text ? std::move(*text) : "{}";
}

void ReadRecord(const Json& j, const RecordDesc& d, void* record, ReadState& st) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    // st still names the field that holds this record, so the message points at the enclosing
    // field, or at "value" for the outermost record.
    st.TypeError(j, d.name);
    return;
  }
  std::vector<Entry> fields;
  CollectFields(d, record, fields);
  for (const auto& [key, value] : j.items()) {
    const Entry* match = nullptr;
    // A full exact pass runs before any folding. With fields "id" and "ID" in that order, the key
    // "ID" reaches the second field; a single folding pass would have stopped at the first. Within
    // either pass the earliest entry wins, so own fields come before base fields.
    for (const Entry& e : fields) {
      if (key == e.field->key) {
        match = &e;
        break;
      }
    }
    if (!match) {
      for (const Entry& e : fields) {
        if (EqualFoldASCII(key, e.field->key)) {
          match = &e;
          break;
        }
      }
    }
    if (!match) {
      // Strict reading records the failure and carries on, so the remaining known keys are still
      // filled.
      if (st.Strict()) st.Fail(errors::Errorf("json: unknown field %q", key));
      continue;
    }
    // Tested before the codec runs, because ReadEnum turns null into the empty text.
    if (match->field->null_keeps && value.is_null()) continue;
    // Nested records overwrite these names, so they are put back after each field. In a list field
    // given [{"a":1}, 5], the error for 5 must name the list field, not the last field read inside
    // the first element. The views point at table constants, so no text is copied.
    const auto saved_record = st.record;
    const auto saved_key = st.key;
    st.record = d.name;
    st.key = match->field->key;
    match->field->codec()->read(value, match->value, st);
    st.record = saved_record;
    st.key = saved_key;
  }
}

void WriteEnum(jsonw::Writer& w, const EnumBase& e) { w.String(e.Value()); }

void ReadEnum(const Json& j, EnumBase& e, std::string_view type_name, ReadState& st) {
  if (j.is_null()) {
    // Null erases the text here, whereas the plain string codec leaves its value alone.
    e.value_.clear();
  } else if (j.is_string()) {
    e.value_ = j.get_ref<const std::string&>();
  } else {
    st.TypeError(j, type_name);
  }
}

void ReadArray(const Json& j, void* list, void (*reset)(void*), void* (*append)(void*),
               const Codec* elem, std::string_view type_name, ReadState& st) {
  if (j.is_null()) {
    reset(list);
    return;
  }
  // Checked before reset, so a value of the wrong type leaves the existing list intact.
  if (!j.is_array()) {
    st.TypeError(j, type_name);
    return;
  }
  reset(list);
  // Each slot is filled before the next append, which may move a vector's elements and invalidate
  // the pointer. A bad element keeps its slot: [1,"x",3] read as int32 gives 1, 0, 3 along with
  // the error.
  for (const Json& e : j) elem->read(e, append(list), st);
}

void ReadMap(const Json& j, void* map, void (*reset)(void*),
             void* (*slot)(void*, const std::string&), const Codec* elem,
             std::string_view type_name, ReadState& st) {
  if (j.is_null()) {
    reset(map);
    return;
  }
  if (!j.is_object()) {
    st.TypeError(j, type_name);
    return;
  }
  // No reset here, so members are merged into the map. The codec's slot function blanks the value
  // under k first, so a record replacing an older one does not inherit its fields.
  for (const auto& [k, e] : j.items()) elem->read(e, slot(map, k), st);
}

}  // namespace detail

std::string ReadState::Where() const {
  // For nested records this names the innermost record and field, not the path from the root.
  if (record.empty()) return "value";
  return text::Sprintf("field %s.%s", std::string(record), std::string(key));
}

void ReadState::TypeError(const Json& j, std::string_view type_name) {
  // ErrWrongType is wrapped in so that callers can recognise the kind of failure without matching
  // the message.
  Fail(errors::Wrap(text::Sprintf("json: cannot unmarshal %s into %s of type %s", Describe(j),
                                  Where(), std::string(type_name)),
                    {ErrWrongType()}));
}

void ReadState::Fail(errors::Error err) {
  if (!err_) err_ = std::move(err);
}

// ---- primitive codecs ----

const Codec* CodecOf<std::string>::Get() {
  // Built once, on the first call, with initialization that C++ makes thread-safe; later calls
  // return the same pointer. The entries are positional and must follow the member order of Codec:
  // name, write, read, present, clear, view, record, deref, decode.
  static const Codec c{
      "string",
      [](jsonw::Writer& w, const void* v) { w.String(*static_cast<const std::string*>(v)); },
      [](const Json& j, void* v, ReadState& st) {
        if (j.is_null()) return;
        if (!j.is_string()) return st.TypeError(j, "string");
        *static_cast<std::string*>(v) = j.get_ref<const std::string&>();
      },
      AlwaysPresent,
      [](void* v) { static_cast<std::string*>(v)->clear(); },
      [](const void* v, FieldValue& out) {
        out.kind = FieldValue::Kind::kText;
        out.Text = *static_cast<const std::string*>(v);
      },
      nullptr,
      nullptr,
      [](jsonw::Reader& r, void* v, ReadState&) {
        if (detail::NextIsNull(r)) return r.Null();
        std::string_view s;
        if (r.Peek() != jsonw::Reader::Kind::kString || !r.String(s)) return false;
        // Copies the characters, since s is merely a view that the reader handed out.
        static_cast<std::string*>(v)->assign(s);
        return true;
      },
  };
  return &c;
}

const Codec* CodecOf<int32_t>::Get() {
  static const Codec c{
      "int32",
      [](jsonw::Writer& w, const void* v) { w.Int(*static_cast<const int32_t*>(v)); },
      [](const Json& j, void* v, ReadState& st) { ReadInt<int32_t>(j, v, st, "int32"); },
      AlwaysPresent,
      [](void* v) { *static_cast<int32_t*>(v) = 0; },
      [](const void* v, FieldValue& out) {
        out.kind = FieldValue::Kind::kInt;
        out.Int = *static_cast<const int32_t*>(v);
      },
      nullptr,
      nullptr,
      [](jsonw::Reader& r, void* v, ReadState&) { return DecodeInt<int32_t>(r, v); },
  };
  return &c;
}

const Codec* CodecOf<int64_t>::Get() {
  static const Codec c{
      "int64",
      [](jsonw::Writer& w, const void* v) { w.Int(*static_cast<const int64_t*>(v)); },
      [](const Json& j, void* v, ReadState& st) { ReadInt<int64_t>(j, v, st, "int64"); },
      AlwaysPresent,
      [](void* v) { *static_cast<int64_t*>(v) = 0; },
      [](const void* v, FieldValue& out) {
        out.kind = FieldValue::Kind::kInt;
        out.Int = *static_cast<const int64_t*>(v);
      },
      nullptr,
      nullptr,
      [](jsonw::Reader& r, void* v, ReadState&) { return DecodeInt<int64_t>(r, v); },
  };
  return &c;
}

const Codec* CodecOf<uint32_t>::Get() {
  // Has its own writer call and view kind, so the upper half of the range stays positive:
  // 4294967295 is accepted, while -1 and 4294967296 are type errors.
  static const Codec c{
      "uint32",
      [](jsonw::Writer& w, const void* v) { w.Uint(*static_cast<const uint32_t*>(v)); },
      [](const Json& j, void* v, ReadState& st) { ReadInt<uint32_t>(j, v, st, "uint32"); },
      AlwaysPresent,
      [](void* v) { *static_cast<uint32_t*>(v) = 0; },
      [](const void* v, FieldValue& out) {
        out.kind = FieldValue::Kind::kUint;
        out.Uint = *static_cast<const uint32_t*>(v);
      },
      nullptr,
      nullptr,
      [](jsonw::Reader& r, void* v, ReadState&) { return DecodeInt<uint32_t>(r, v); },
  };
  return &c;
}

const Codec* CodecOf<bool>::Get() {
  static const Codec c{
      "bool",
      [](jsonw::Writer& w, const void* v) { w.Bool(*static_cast<const bool*>(v)); },
      [](const Json& j, void* v, ReadState& st) {
        if (j.is_null()) return;
        // There is no conversion: 0, 1 and "true" are all type errors.
        if (!j.is_boolean()) return st.TypeError(j, "bool");
        *static_cast<bool*>(v) = j.get<bool>();
      },
      AlwaysPresent,
      [](void* v) { *static_cast<bool*>(v) = false; },
      [](const void* v, FieldValue& out) {
        out.kind = FieldValue::Kind::kBool;
        out.Bool = *static_cast<const bool*>(v);
      },
      nullptr,
      nullptr,
      [](jsonw::Reader& r, void* v, ReadState&) {
        if (detail::NextIsNull(r)) return r.Null();
        return r.Peek() == jsonw::Reader::Kind::kBool && r.Bool(*static_cast<bool*>(v));
      },
  };
  return &c;
}

const Codec* CodecOf<timestamp::Time>::Get() {
  static const Codec c{
      "time",
      [](jsonw::Writer& w, const void* v) {
        const auto& t = *static_cast<const timestamp::Time*>(v);
        // The checked form is tried first, so the unchecked one is used just for times that RFC
        // 3339 refuses.
        auto s = t.FormatRFC3339();
        if (s) {
          w.String(*s);
        } else if (TimesUnchecked::active) {
          // Reached while ToMap is writing on this thread.
          w.String(t.FormatRFC3339Unchecked());
        } else if (t.Offset() >= 86400 || t.Offset() <= -86400) {
          // 86400 is one day in seconds, so an offset of exactly 24 hours is already refused. A
          // time whose offset and year are both out of range reports the offset.
          w.Invalid(errors::Errorf("json: error writing a time: %w", s.error()));
        } else {
          // The only other shape RFC 3339 cannot hold: a year of more or
          // fewer than four digits.
          w.Invalid(errors::New("json: error writing a time: year outside of range [0,9999]"));
        }
      },
      [](const Json& j, void* v, ReadState& st) {
        if (j.is_null()) return;
        if (!j.is_string()) return st.TypeError(j, "time");
        auto t = timestamp::Parse(j.get_ref<const std::string&>());
        if (!t) {
          // Returns before the assignment, so text that does not parse leaves the previous time in
          // place.
          return st.Fail(errors::Errorf("json: %s: %w", st.Where(), t.error()));
        }
        *static_cast<timestamp::Time*>(v) = *t;
      },
      AlwaysPresent,
      [](void* v) { *static_cast<timestamp::Time*>(v) = timestamp::Time(); },
      [](const void* v, FieldValue& out) {
        out.kind = FieldValue::Kind::kTime;
        out.Time = *static_cast<const timestamp::Time*>(v);
      },
      nullptr,
      nullptr,
      [](jsonw::Reader& r, void* v, ReadState&) {
        if (detail::NextIsNull(r)) return r.Null();
        std::string_view s;
        if (r.Peek() != jsonw::Reader::Kind::kString || !r.String(s)) return false;
        auto t = timestamp::Parse(s);
        // The parse error is dropped; the tree path parses the text again and reports it with the
        // field name.
        if (!t) return false;
        *static_cast<timestamp::Time*>(v) = *t;
        return true;
      },
  };
  return &c;
}

const Codec* CodecOf<jsonw::Value>::Get() {
  static const Codec c{
      "any",
      [](jsonw::Writer& w, const void* v) {
        // Sorts the keys of nested objects too, so equal values give the same text regardless of
        // insertion order.
        jsonw::Write(w, *static_cast<const jsonw::Value*>(v), jsonw::KeyOrder::kSorted);
      },
      [](const Json& j, void* v, ReadState&) {
        *static_cast<jsonw::Value*>(v) = detail::ToValue(j);
      },
      AlwaysPresent,
      [](void* v) { *static_cast<jsonw::Value*>(v) = jsonw::Value(); },
      [](const void* v, FieldValue& out) { out = ViewJSON(*static_cast<const jsonw::Value*>(v)); },
      nullptr,
      nullptr,
      [](jsonw::Reader& r, void* v, ReadState&) {
        // Decoded into a local and moved over on success, so a failed decode leaves the old value
        // alone.
        jsonw::Value x;
        if (!detail::DecodeValue(r, x)) return false;
        *static_cast<jsonw::Value*>(v) = std::move(x);
        return true;
      },
  };
  return &c;
}

const Codec* CodecOf<RawMessage>::Get() {
  // The entries after clear stay null: the field mapper gets no view of such a value, and without
  // a decode DecodeWith parses just this value and hands it to read.
  static const Codec c{
      "raw JSON",
      [](jsonw::Writer& w, const void* v) {
        const std::string& t = static_cast<const RawMessage*>(v)->Text;
        // Writing empty text raw would leave a key with no value and break the document.
        if (t.empty()) {
          w.Null();
        } else {
          w.Raw(t);
        }
      },
      [](const Json& j, void* v, ReadState&) {
        // An indent of -1 gives one compact line, and false keeps non-ASCII characters unescaped.
        // The replace handler turns invalid UTF-8 into U+FFFD, where nlohmann's default handler
        // would throw.
        static_cast<RawMessage*>(v)->Text =
            j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      },
      [](const void* v) { return !static_cast<const RawMessage*>(v)->Text.empty(); },
      [](void* v) { static_cast<RawMessage*>(v)->Text.clear(); },
  };
  return &c;
}

const Codec* CodecOf<AnyMap>::Get() {
  static const Codec c{
      "object",
      [](jsonw::Writer& w, const void* v) {
        w.BeginObject();
        // std::map already iterates in ascending key order; kSorted below does the same for the
        // objects inside the values.
        for (const auto& [k, e] : *static_cast<const AnyMap*>(v)) {
          w.Key(k);
          jsonw::Write(w, e, jsonw::KeyOrder::kSorted);
        }
        w.EndObject();
      },
      [](const Json& j, void* v, ReadState& st) {
        auto& m = *static_cast<AnyMap*>(v);
        if (j.is_null()) {
          m.clear();
          return;
        }
        if (!j.is_object()) return st.TypeError(j, "object");
        // Reading {"a":1} over a map holding a=0 and b=2 gives a=1 and b=2, while null empties the
        // map.
        detail::ReadIntoAnyMap(j, m);
      },
      AlwaysPresent,
      [](void* v) { static_cast<AnyMap*>(v)->clear(); },
      [](const void* v, FieldValue& out) {
        out.kind = FieldValue::Kind::kObject;
        // Created explicitly so that an empty map is viewed as an empty object and not as null,
        // which is how an absent one is viewed.
        out.Object = jsonw::Value::MakeObject();
        for (const auto& [k, e] : *static_cast<const AnyMap*>(v)) out.Object.Set(k, e);
      },
      nullptr,
      nullptr,
      [](jsonw::Reader& r, void* v, ReadState&) {
        auto& m = *static_cast<AnyMap*>(v);
        if (detail::NextIsNull(r)) {
          m.clear();
          return r.Null();
        }
        // A false answer may leave m partly changed. Unmarshal copes with this by decoding into a
        // copy and discarding it on failure.
        return detail::DecodeIntoAnyMap(r, m);
      },
  };
  return &c;
}

}  // namespace apiclient
