// JSON forms of the REST client's own records, read and written by the same
// runtime as the generated records (keys matched exactly, then ignoring
// letter case; unknown keys ignored; null leaving a field as it was; a
// value of the wrong type an error). A record declares a table of its
// fields with Field<&Record::Member>("key") and a static Descriptor().
// Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "apiclient/codec.h"
#include "errors/errors.h"

namespace client::sdk {

// A JSON value kept as its encoded text: the device facts document, which
// is sent as it was produced and never read. Written as null when empty;
// text that is not one JSON value fails the encoding.
using RawJSON = apiclient::RawMessage;

namespace detail {
template <class C, class T>
C ClassOf(T C::*);
template <class C, class T>
T MemberOf(T C::*);

template <auto M>
void* FieldAt(void* record) {
  using C = decltype(ClassOf(M));
  return &(static_cast<C*>(record)->*M);
}

// The codec of T, written only when it is not empty (texts, lists, maps).
template <class T>
const apiclient::Codec* OmitEmptyCodec() {
  static const apiclient::Codec c = [] {
    apiclient::Codec base = *apiclient::CodecFor<T>();
    base.present = [](const void* v) { return !static_cast<const T*>(v)->empty(); };
    return base;
  }();
  return &c;
}
}  // namespace detail

// One field of a record's table: always written.
template <auto M>
constexpr apiclient::FieldDesc Field(const char* key) {
  using T = decltype(detail::MemberOf(M));
  return {key, &apiclient::CodecFor<T>, &detail::FieldAt<M>, true};
}

// One field left out of the JSON when empty (a text, list or map), absent
// (an optional value), false, zero or an empty enumeration text.
template <auto M>
constexpr apiclient::FieldDesc OmitEmpty(const char* key) {
  using T = decltype(detail::MemberOf(M));
  if constexpr (requires(const T& t) { t.has_value(); }) {
    return {key, &apiclient::CodecFor<T>, &detail::FieldAt<M>, false};
  } else if constexpr (requires(const T& t) { t.empty(); }) {
    return {key, &detail::OmitEmptyCodec<T>, &detail::FieldAt<M>, false};
  } else {
    return {key, &apiclient::CodecFor<T>, &detail::FieldAt<M>, true, &apiclient::OmitEmpty<T>};
  }
}

// Defines Record::Descriptor() over a table of fields, written with keys
// sorted.
#define VDK_RECORD_DESCRIPTOR(Record, Fields)                  \
  const apiclient::RecordDesc& Record::Descriptor() {          \
    static constexpr apiclient::RecordDesc d{#Record, Fields}; \
    return d;                                                  \
  }

// The same, written with keys in the table's order: records whose JSON form
// is stored, printed or compared byte for byte keep their declared order.
#define VDK_RECORD_DESCRIPTOR_IN_ORDER(Record, Fields)                                 \
  const apiclient::RecordDesc& Record::Descriptor() {                                  \
    static constexpr apiclient::RecordDesc d{#Record, Fields, nullptr, nullptr, true}; \
    return d;                                                                          \
  }

// The record as compact JSON text. Fails only on a value that cannot be
// written (a RawJSON that is not JSON, a time outside the years 0..9999).
template <class T>
errors::Result<std::string> EncodeJSON(const T& v) {
  return apiclient::Marshal(v);
}

// Reads a decoded answer into v (see the header's rules). Fields missing
// from j keep their values. Fails with the runtime's message on a value of
// the wrong type, after the rest has been read.
template <class T>
errors::Status DecodeInto(const nlohmann::json& j, T& v) {
  return apiclient::Unmarshal(j.dump(), v);
}

}  // namespace client::sdk
