// Records read as label sets, so a listing's label selector can filter the
// client's own records: a label key is a JSON name of the record's fields
// and the label's value that field's value as text. Selectable is the part
// a record embeds for this; SelectorBestEffortValidate checks a selector's
// keys against a record type before a listing runs. Lookups read the record
// through the process-wide field mapper and keep no state; safe from any
// thread while the record is not changed.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/fieldmap.h"
#include "errors/errors.h"
#include "labels/labels.h"

namespace client::sdk {

class Selectable final : public labels::LabelSet {
 public:
  Selectable() = default;
  // A copy reads nothing: it would otherwise keep reading the record it was
  // copied from, which may be gone. The copy's owner sets its own Ref.
  Selectable(const Selectable&) : labels::LabelSet() {}
  Selectable& operator=(const Selectable&) {
    ref_ = nullptr;
    desc_ = nullptr;
    return *this;
  }

  // Makes the part read record (null: read nothing). The record must
  // outlive the part's lookups.
  template <apiclient::GeneratedRecord T>
  void SetRef(const T* record) {
    ref_ = record;
    desc_ = record ? &T::Descriptor() : nullptr;
  }
  bool HasRef() const { return ref_ != nullptr; }

  // The field named by key as text (asString); "" for anything not found.
  // A key with dots names an entry of a free-form JSON object field: the
  // first part is the field, the rest one entry's name (with
  // allowNestedMaps, a path of entries through nested objects). Maps of
  // text, such as labels, are not read this way.
  std::string Get(std::string_view key) const override;
  // Whether Ref is set and Get of key is not empty.
  bool Has(std::string_view key) const override;
  std::pair<std::string, bool> Lookup(std::string_view key) const;

  bool allowNestedMaps = false;

 private:
  const void* ref_ = nullptr;
  const apiclient::RecordDesc* desc_ = nullptr;
};

// A value's text for label matching: "" for no value, text as it is, a JSON
// object as its compact JSON, anything else in its default text (numbers
// decimal or shortest, booleans true/false, lists "[a b]").
std::string asString(const apiclient::FieldValue& v);

// The top-level JSON names of records of type T. Never fails.
template <apiclient::GeneratedRecord T>
std::set<std::string> getJSONKeys(const T&) {
  const auto& top = apiclient::Mapper().Fields(T::Descriptor()).TopLevel();
  return {top.begin(), top.end()};
}

// "selector: '%s' is not a known key".
inline constexpr std::string_view kUnknownSelectorKey = "selector: '%s' is not a known key";

// Checks that each requirement's key, up to its first ".", is a top-level
// JSON name of records of table d or one of extra. Fails with
// kUnknownSelectorKey naming the first that is not.
errors::Status SelectorBestEffortValidate(const labels::Selector& selector,
                                          const apiclient::RecordDesc& d,
                                          const std::vector<std::string>& extra);
template <apiclient::GeneratedRecord T>
errors::Status SelectorBestEffortValidate(const labels::Selector& selector, const T&,
                                          const std::vector<std::string>& extra) {
  return SelectorBestEffortValidate(selector, T::Descriptor(), extra);
}

}  // namespace client::sdk
