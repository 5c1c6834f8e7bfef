#include "client/sdk/selectable.h"

#include <algorithm>
#include <variant>

#include "text/sprintf.h"

namespace client::sdk {
namespace {

using Kind = apiclient::FieldValue::Kind;

// The member named key of a JSON object value; null when there is none.
const jsonw::Value* Entry(const jsonw::Value& object, std::string_view key) {
  const auto* members = std::get_if<jsonw::Value::Object>(&object.data());
  if (!members) return nullptr;
  // A repeated key: the last one counts, as when the object was read.
  const jsonw::Value* found = nullptr;
  for (const auto& m : *members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

}  // namespace

std::string asString(const apiclient::FieldValue& v) {
  switch (v.kind) {
    case Kind::kAbsent:
      return "";
    case Kind::kText:
      return v.Text;
    case Kind::kObject: {
      if (std::holds_alternative<std::monostate>(v.Object.data())) return "";
      auto json = apiclient::CompactJSON(v);
      return json ? *json : "";
    }
    default:
      return apiclient::DefaultText(v);
  }
}

std::string Selectable::Get(std::string_view key) const {
  if (!ref_ || !desc_) return "";
  const size_t dot = key.find('.');
  std::optional<apiclient::FieldValue> field =
      apiclient::Mapper().Fields(*desc_).Get(ref_, key.substr(0, dot));
  if (!field) return "";
  if (dot == std::string_view::npos) return asString(*field);
  if (field->kind != Kind::kObject) return "";
  std::string_view rest = key.substr(dot + 1);
  if (!allowNestedMaps) {
    const jsonw::Value* e = Entry(field->Object, rest);
    return e ? asString(apiclient::ViewJSON(*e)) : "";
  }
  const jsonw::Value* at = &field->Object;
  while (true) {
    const size_t next = rest.find('.');
    const jsonw::Value* e = Entry(*at, rest.substr(0, next));
    if (!e) return "";
    if (next == std::string_view::npos) return asString(apiclient::ViewJSON(*e));
    at = e;
    rest = rest.substr(next + 1);
  }
}

bool Selectable::Has(std::string_view key) const { return ref_ && !Get(key).empty(); }

std::pair<std::string, bool> Selectable::Lookup(std::string_view key) const {
  if (!Has(key)) return {"", false};
  return {Get(key), true};
}

errors::Status SelectorBestEffortValidate(const labels::Selector& selector,
                                          const apiclient::RecordDesc& d,
                                          const std::vector<std::string>& extra) {
  const auto& top = apiclient::Mapper().Fields(d).TopLevel();
  for (const labels::Requirement& r : selector.Requirements()) {
    std::string_view name = std::string_view(r.Key()).substr(0, r.Key().find('.'));
    if (std::ranges::find(top, name) == top.end() &&
        std::ranges::find(extra, name) == extra.end()) {
      return errors::Fail(errors::Errorf(kUnknownSelectorKey, name));
    }
  }
  return {};
}

}  // namespace client::sdk
