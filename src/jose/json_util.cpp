#include "jose/json_util.h"

#include "base64/base64.h"

namespace jose::detail {

errors::Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::Errorf("jose: invalid JSON: %s", e.what()));
  }
}

errors::Result<std::string> GetString(const nlohmann::json& obj, std::string_view name,
                                      bool required) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    if (required) return errors::Fail(errors::Errorf("jose: missing member %q", name));
    return std::string();
  }
  if (!it->is_string())
    return errors::Fail(errors::Errorf("jose: member %q must be a string", name));
  return it->get<std::string>();
}

errors::Result<std::string> GetB64(const nlohmann::json& obj, std::string_view name,
                                   bool required) {
  auto s = GetString(obj, name, required);
  if (!s) return s;
  if (required && s->empty()) return errors::Fail(errors::Errorf("jose: member %q is empty", name));
  auto bytes = base64::DecodeURL(*s);
  if (!bytes) return errors::Fail(errors::Errorf("jose: member %q: %w", name, bytes.error()));
  return bytes;
}

}  // namespace jose::detail
