#include "local/sshclient/proxy_command.h"

#include <nlohmann/json.hpp>

#include "jsonw/jsonw.h"

namespace local::sshclient {

namespace {

constexpr char kHostKey[] = "host";
constexpr char kMethodKey[] = "port_forward_method";

errors::Error invalid(std::string_view cause) {
  return errors::Errorf("invalid internal ProxyCommand: %s", cause);
}

}  // namespace

std::string InternalProxyCommand::String() const {
  jsonw::Writer w;
  w.BeginObject().Key(kHostKey).String(Host).Key(kMethodKey).String(PortForwardMethod).EndObject();
  // Two texts always encode.
  return w.Finish().value_or("");
}

bool IsInternalProxyCommand(std::string_view proxy_command) {
  return !proxy_command.empty() && proxy_command.front() == '{';
}

errors::Result<InternalProxyCommand> ParseInternalProxyCommand(std::string_view text) {
  if (text.size() > kMaxInternalProxyCommand) return errors::Fail(invalid("too long"));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(invalid(e.what()));
  }
  if (!doc.is_object()) return errors::Fail(invalid("not a JSON object"));
  InternalProxyCommand out;
  for (auto [key, field] : {std::pair{kHostKey, &out.Host}, {kMethodKey, &out.PortForwardMethod}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return errors::Fail(invalid(std::string("\"") + key + "\" is not a string"));
    }
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace local::sshclient
