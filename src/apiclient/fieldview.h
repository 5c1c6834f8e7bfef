// A record field's value as the output printer and the label selectors read
// it, in place of reflection: what kind of value the field holds and the
// value itself, plus the platform's default text of a value (what "%v"
// prints). Each codec of the record runtime can view the values it reads and
// writes (Codec::view); FieldMapper (fieldmap.h) finds fields by JSON name.
// Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jsonw/jsonw.h"
#include "timestamp/timestamp.h"

namespace apiclient {

struct FieldValue {
  enum class Kind {
    kAbsent,  // nothing: an absent optional or null, or a path through an absent record
    kText,    // text, enumerations
    kBool,
    kInt,
    kUint,
    kFloat,
    kTime,
    kList,    // Elems
    kMap,     // Keys with their Elems, in key order
    kObject,  // a free-form JSON object (Object; null for an absent one)
    kRecord,  // a record: its JSON names in Keys with their Elems, table order
    kOneOf,   // a one-of record: Text holds its JSON, "{}" when it has none
  };
  Kind kind = Kind::kAbsent;
  // Held by reference: an optional or nullable value that is present.
  bool Ref = false;
  std::string Text;
  bool Bool = false;
  int64_t Int = 0;
  uint64_t Uint = 0;
  double Float = 0;
  timestamp::Time Time;
  std::vector<std::string> Keys;
  std::vector<FieldValue> Elems;
  jsonw::Value Object;
  std::string RecordName;  // kRecord: the record's table name ("NamedObject")

  // The element of a record or map named key; null when there is none.
  const FieldValue* Member(std::string_view key) const;
};

// The view of one JSON value: null is absent, an object is kObject, an
// array kList of its elements' views.
FieldValue ViewJSON(const jsonw::Value& v);

// The default text of a value, as "%v" prints it: text unchanged, true or
// false, integers in decimal, floats in their shortest form (exponent form
// when the decimal exponent is below -4 or 6 and above: 1e-05, 1e+06),
// lists as "[a b]", maps and JSON objects as "map[k:v k2:v2]" in key order,
// records as "{v1 v2}", a time as "2024-03-05 14:07:09.5 +0000 UTC", absent
// values inside lists and records as "<nil>"; a one-of as its JSON.
std::string DefaultText(const FieldValue& v);

// A text of v that tells any two different views apart: every member with
// its kind, the order of a JSON object's members, the bits of floats, a
// time's offset and digits. For tests that hold two reading paths to each
// other; not meant to be shown.
std::string ExactText(const FieldValue& v);

// The compact JSON of a kObject value (keys sorted, HTML-safe escapes);
// "null" for an absent object. Fails only for a number JSON cannot hold.
errors::Result<std::string> CompactJSON(const FieldValue& v);

}  // namespace apiclient
