// Encoding of nlohmann documents through the Writer.
#include <nlohmann/json.hpp>

#include "jsonw/jsonw.h"
#include "jsonw/walk.h"

namespace jsonw {
namespace {

template <class Json>
struct JsonTraits {
  static bool IsObject(const Json& v) { return v.is_object(); }
  static bool IsArray(const Json& v) { return v.is_array(); }
  static void Children(const Json& v, std::vector<detail::Item<Json>>& out) {
    out.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.push_back({v.is_object() ? &it.key() : nullptr, &*it});
    }
  }
  static void Scalar(Writer& w, const Json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        w.Null();
        break;
      case nlohmann::json::value_t::boolean:
        w.Bool(v.template get<bool>());
        break;
      case nlohmann::json::value_t::number_integer:
        w.Int(v.template get<int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        w.Uint(v.template get<uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        w.Double(v.template get<double>());
        break;
      case nlohmann::json::value_t::string:
        w.String(v.template get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::binary:
        w.Invalid(errors::Errorf("%w: binary", ErrUnsupportedValue()));
        break;
      default:  // discarded: only seen inside a parser callback
        w.Invalid(errors::Errorf("%w: discarded", ErrUnsupportedValue()));
        break;
    }
  }
};

}  // namespace

void WriteJson(Writer& w, const nlohmann::json& v) {
  detail::Walk<JsonTraits<nlohmann::json>>(w, v, KeyOrder::kDeclared);
}

void WriteJson(Writer& w, const nlohmann::ordered_json& v, KeyOrder order) {
  detail::Walk<JsonTraits<nlohmann::ordered_json>>(w, v, order);
}

errors::Result<std::string> EncodeJson(const nlohmann::json& v, const Options& opts) {
  Writer w(opts);
  WriteJson(w, v);
  return w.Finish();
}

errors::Result<std::string> EncodeJson(const nlohmann::ordered_json& v, KeyOrder order,
                                       const Options& opts) {
  Writer w(opts);
  WriteJson(w, v, order);
  return w.Finish();
}

}  // namespace jsonw
