// Writing and reading one-of records: by the value of a discriminator key or
// by trial, with their fixed messages.
#include <nlohmann/json.hpp>

#include "apiclient/codec.h"
#include "apiclient/parse.h"
#include "apiclient/sentinels.h"
#include "text/sprintf.h"

namespace apiclient::detail {

namespace {

errors::Error NoMapForLookup() {
  return errors::New("failed to unmarshal JSON into map for the discriminator lookup");
}

errors::Error VariantFailed(const OneOfDesc& d, const VariantDesc& v, const errors::Error& cause) {
  // The cause's text only, not the cause: the message is fixed text.
  return errors::New(
      text::Sprintf("failed to unmarshal %s as %s: %s", d.name, v.name, cause.Message()));
}

errors::Error MoreThanOne(const OneOfDesc& d) {
  return errors::New(text::Sprintf("data matches more than one schema in oneOf(%s)", d.name));
}

errors::Error NoMatch(const OneOfDesc& d) {
  return errors::New(text::Sprintf("data failed to match schemas in oneOf(%s)", d.name));
}

// The entry of the table that the discriminator value of j selects, or null.
const DiscriminatorEntry* Lookup(const OneOfDesc& d, const Json& j) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(d.discriminator);  // exact: letter case counts
  if (it == j.end() || !it->is_string()) return nullptr;
  const std::string& value = it->get_ref<const std::string&>();
  for (const DiscriminatorEntry& e : d.table) {
    if (value == e.value) return &e;
  }
  return nullptr;
}

// Reads j into a new instance of the selected variant, so that nothing of
// a variant the record held before stays. On failure the member is cleared.
errors::Status ReadVariant(const OneOfDesc& d, const VariantDesc& v, const Json& j, void* record) {
  const Codec* c = v.codec();
  void* member = v.at(record);
  c->clear(member);
  ReadState st(false);
  c->read(j, member, st);
  if (st.Err()) {
    c->clear(member);
    return errors::Fail(VariantFailed(d, v, st.Err()));
  }
  return {};
}

void ReadUnknown(const OneOfDesc& d, const Json& j, void* record) {
  std::optional<AnyMap>& unknown = *d.unknown(record);
  if (j.is_null()) {
    unknown.reset();
    return;
  }
  unknown.emplace();
  ReadIntoAnyMap(j, *unknown);
}

errors::Status ByDiscriminator(const OneOfDesc& d, const Json& j, void* record) {
  if (!j.is_object() && !j.is_null()) return errors::Fail(NoMapForLookup());
  if (const DiscriminatorEntry* e = Lookup(d, j)) {
    return ReadVariant(d, d.variants[e->variant], j, record);
  }
  ReadUnknown(d, j, record);
  return {};
}

// Whether the record of desc (with its bases) has a field whose key matches
// key the way reading matches it.
bool HasKey(const RecordDesc& desc, std::string_view key) {
  for (const RecordDesc* r = &desc; r; r = r->base ? r->base() : nullptr) {
    for (const FieldDesc& f : r->fields) {
      if (key == f.key || EqualFoldASCII(key, f.key)) return true;
    }
  }
  return false;
}

bool FitsByKeys(const VariantDesc& v, const Json& j) {
  if (!v.record) return !j.is_null();  // primitive: reading already checked the type
  if (!j.is_object()) return false;
  const RecordDesc& desc = v.record();
  for (const auto& [key, value] : j.items()) {
    if (!HasKey(desc, key)) return false;
  }
  for (const RecordDesc* r = &desc; r; r = r->base ? r->base() : nullptr) {
    for (const FieldDesc& f : r->fields) {
      if (!f.always) continue;
      bool given = false;
      for (const auto& [key, value] : j.items()) {
        if (key == f.key || EqualFoldASCII(key, f.key)) {
          given = true;
          break;
        }
      }
      if (!given) return false;
    }
  }
  return true;
}

// Whether a variant that read j without error fits it (see OneOfDesc).
bool Fits(const OneOfDesc& d, const VariantDesc& v, const Json& j, const Codec* c, void* member) {
  if (d.fit_by_keys) return FitsByKeys(v, j);
  // A variant that kept nothing of the input did not match it.
  auto again = MarshalWith(c, member);
  return !(again && *again == "{}");
}

errors::Status ByTrial(const OneOfDesc& d, const Json& j, void* record) {
  size_t matches = 0;
  for (const VariantDesc& v : d.variants) {
    const Codec* c = v.codec();
    void* member = v.at(record);
    c->clear(member);
    ReadState st(false);
    c->read(j, member, st);
    if (st.Err()) {
      c->clear(member);
      continue;
    }
    if (!Fits(d, v, j, c, member)) {
      c->clear(member);
      continue;
    }
    ++matches;
  }
  if (matches > 1) {
    for (const VariantDesc& v : d.variants) v.codec()->clear(v.at(record));
    return errors::Fail(MoreThanOne(d));
  }
  if (matches == 1) return {};
  if (!j.is_object() && !j.is_null()) return errors::Fail(NoMatch(d));
  ReadUnknown(d, j, record);
  return {};
}

errors::Status Read(const OneOfDesc& d, const Json& j, void* record) {
  return d.discriminator ? ByDiscriminator(d, j, record) : ByTrial(d, j, record);
}

}  // namespace

void WriteOneOf(jsonw::Writer& w, const OneOfDesc& d, const void* record) {
  void* r = const_cast<void*>(record);
  for (const VariantDesc& v : d.variants) {
    const Codec* c = v.codec();
    const void* member = v.at(r);
    if (c->present(member)) {
      c->write(w, member);
      return;
    }
  }
  if (const std::optional<AnyMap>& unknown = *d.unknown(r)) {
    CodecFor<AnyMap>()->write(w, &*unknown);
    return;
  }
  w.Invalid(ErrOneOfNoData());
}

void ReadOneOf(const Json& j, const OneOfDesc& d, void* record, ReadState& st) {
  if (auto s = Read(d, j, record); !s) st.Fail(s.error());
}

errors::Status UnmarshalOneOf(std::string_view text, const OneOfDesc& d, void* record) {
  auto j = Parse(text, ParseMode::kWhole);
  if (j) return Read(d, *j, record);
  if (!d.discriminator) {
    // No variant can read text that is not JSON, and neither can Unknown.
    for (const VariantDesc& v : d.variants) v.codec()->clear(v.at(record));
    return errors::Fail(NoMatch(d));
  }
  // The lookup reads only the first value; the variant or Unknown then
  // fails on the whole text.
  auto first = Parse(text, ParseMode::kFirstValue);
  if (!first || (!first->is_object() && !first->is_null())) return errors::Fail(NoMapForLookup());
  if (const DiscriminatorEntry* e = Lookup(d, *first)) {
    const VariantDesc& v = d.variants[e->variant];
    v.codec()->clear(v.at(record));
    return errors::Fail(VariantFailed(d, v, j.error()));
  }
  return errors::Fail(j.error());
}

}  // namespace apiclient::detail
