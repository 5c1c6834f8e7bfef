// Per-key validation, and the roads by which validated values reach a key:
// Set (one key of the file), Apply (a record in memory) and
// MergeFromOptions (the options the service sends for a connection).
#include <algorithm>
#include <nlohmann/json.hpp>

#include "settings/numbers.h"
#include "text/sprintf.h"
#include "utils/url.h"
#include "vdk/config/config.h"

namespace vdk::config {
namespace {

constexpr std::string_view kInvalidSection = "config: invalid section '%s'";
constexpr std::string_view kMustBeTrueOrFalse = "config: '%s.%s' must be true or false not '%s'";
constexpr std::string_view kMustBeBool = "config: '%s.%s' must be convertable to bool";
constexpr std::string_view kMustBeInteger = "config: invalid value for '%s.%s'. Must be an integer";
constexpr std::string_view kMustBeOneOf = "config: invalid value for '%s.%s'. Must be one of %s";
constexpr std::string_view kMustBeString = "config: '%s.%s' must be string";
constexpr std::string_view kRDPMustBeString = "config: 'rdp.%s' must be string";
constexpr std::string_view kRDPMustBeTrueOrFalse =
    "config: 'rdp.%s' must be true or false not '%s'";
constexpr std::string_view kScreensizeForm =
    "config: 'rdp.screensize' must be a resolution in the form of WxH";
constexpr std::string_view kScreensizeWidth =
    "config: 'rdp.screensize': failed to parse width %s: %s";
constexpr std::string_view kScreensizeHeight =
    "config: 'rdp.screensize': failed to parse height %s: %s";
constexpr std::string_view kRDPClientEither = "config: 'rdp.%s' must be either '%s' or '%s'";
constexpr std::string_view kTimeoutPositive =
    "config: 'ssh.connection_failed_process_timeout_in_seconds' must be greater than 0";
constexpr std::string_view kKeysMustBeList = "config: 'ssh_agent.%s' must be convertable to list";
constexpr std::string_view kKeysMustBeStrings =
    "config: 'ssh_agent.%s' must be a list of strings: %s from '%s'";
constexpr std::string_view kServiceAuthTrueOrFalse =
    "config: 'service_auth.%s' must be true or false, not '%s'";
constexpr std::string_view kServiceAuthBool =
    "config: 'service_auth.%s' must be convertable to bool";
constexpr std::string_view kUpdateMustBeString = "config: 'update.%s' must be string";
constexpr std::string_view kUpdateOneOf =
    "config: invalid value for 'update.%s'. Must be one of %s";
constexpr std::string_view kNetworkMustBeString = "config: 'network.%s' must be string";
constexpr std::string_view kInvalidProxy = "config: invalid network.forward_proxy: %v";

// The section name that the messages of forward_client_trust use.
constexpr std::string_view kTrustMessageSection = "client_trust_forwarding";

constexpr std::string_view kViewerMacFreeRDP = "macfreerdp";
constexpr std::string_view kViewerRoyalTSX = "royaltsx";

errors::Error Fail(std::string_view format, const auto&... args) {
  return errors::Errorf(format, args...);
}

errors::Error InvalidKey(std::string_view section, std::string_view key) {
  return errors::Errorf("config: invalid key '%s.%s'", std::string(section), std::string(key));
}

errors::Result<Value> ValidateBool(std::string_view section, std::string_view key, const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (*s == "true") return true;
    if (*s == "false") return false;
    return errors::Fail(Fail(kMustBeTrueOrFalse, std::string(section), std::string(key), *s));
  }
  return errors::Fail(Fail(kMustBeBool, std::string(section), std::string(key)));
}

errors::Result<Value> ValidateInt(std::string_view section, std::string_view key, const Value& v) {
  if (const auto* i = std::get_if<settings::Int>(&v)) return int64_t{i->V};
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* i = std::get_if<int32_t>(&v)) return int64_t{*i};
  if (const auto* s = std::get_if<std::string>(&v)) {
    auto n = settings::ParseInt(*s, 10);
    if (!n) return errors::Fail(n.error());
    return *n;
  }
  return errors::Fail(Fail(kMustBeInteger, std::string(section), std::string(key)));
}

errors::Result<Value> ValidateEnum(std::string_view section, std::string_view key, const Value& v,
                                   std::initializer_list<std::string_view> words) {
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr)
    return errors::Fail(Fail(kMustBeString, std::string(section), std::string(key)));
  if (s->empty() || std::find(words.begin(), words.end(), *s) != words.end()) return *s;
  std::string joined;
  for (std::string_view w : words) {
    if (!joined.empty()) joined += ", ";
    joined += w;
  }
  return errors::Fail(Fail(kMustBeOneOf, std::string(section), std::string(key), joined));
}

errors::Result<Value> ValidateScreensize(std::string_view key, const Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return errors::Fail(Fail(kRDPMustBeString, std::string(key)));
  const size_t x = s->find('x');
  if (x == std::string::npos) return errors::Fail(errors::New(std::string(kScreensizeForm)));
  if (auto w = settings::ParseUint(std::string_view(*s).substr(0, x), 10, 32); !w) {
    return errors::Fail(Fail(kScreensizeWidth, *s, w.error().Message()));
  }
  if (auto h = settings::ParseUint(std::string_view(*s).substr(x + 1), 10, 32); !h) {
    return errors::Fail(Fail(kScreensizeHeight, *s, h.error().Message()));
  }
  return *s;
}

// A JSON array of strings; null gives an empty list.
errors::Result<Value> ValidateKeys(std::string_view key, const Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return errors::Fail(Fail(kKeysMustBeList, std::string(key)));
  std::string problem;
  try {
    const nlohmann::json j = nlohmann::json::parse(*s);
    if (j.is_null()) return std::vector<std::string>{};
    if (!j.is_array()) {
      problem = text::Sprintf("cannot read a JSON %s as a list", j.type_name());
    } else {
      std::vector<std::string> out;
      for (size_t i = 0; i < j.size() && problem.empty(); ++i) {
        if (!j[i].is_string()) {
          problem = text::Sprintf("entry %d is a JSON %s, not a string", i, j[i].type_name());
        } else {
          out.push_back(j[i].get<std::string>());
        }
      }
      if (problem.empty()) return out;
    }
  } catch (const nlohmann::json::exception& e) {
    problem = e.what();
  }
  return errors::Fail(Fail(kKeysMustBeStrings, std::string(key), problem, *s));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

errors::Result<Value> ValidateServiceAuthBool(std::string_view key, const Value& v) {
  if (const auto* i = std::get_if<settings::Int>(&v)) return i->V == 1;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string l = Lower(*s);
    if (l == "1" || l == "yes" || l == "true") return true;
    if (l == "0" || l == "no" || l == "false") return false;
    return errors::Fail(Fail(kServiceAuthTrueOrFalse, std::string(key), l));
  }
  return errors::Fail(Fail(kServiceAuthBool, std::string(key)));
}

}  // namespace

errors::Result<Value> MacRDPValidator::Validate(std::string_view key, const Value& v) const {
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return errors::Fail(Fail(kRDPMustBeString, std::string(key)));
  if (*s == kViewerRoyalTSX || *s == kViewerMacFreeRDP) return *s;
  return errors::Fail(Fail(kRDPClientEither, std::string(key), std::string(kViewerMacFreeRDP),
                           std::string(kViewerRoyalTSX)));
}

// The client is built for the desktop app's platform, whose viewers are
// the macOS ones wherever the program runs.
std::unique_ptr<RDPValidator> NewRDPValidator() { return std::make_unique<MacRDPValidator>(); }

errors::Result<Value> RDP::Validate(std::string_view key, const Value& v) const {
  if (key == "screensize") return ValidateScreensize(key, v);
  if (key == "fullscreen") {
    const auto* s = std::get_if<std::string>(&v);
    if (s == nullptr) return errors::Fail(Fail(kRDPMustBeString, std::string(key)));
    if (*s == "true") return true;
    if (*s == "false") return false;
    return errors::Fail(Fail(kRDPMustBeTrueOrFalse, std::string(key), *s));
  }
  if (key == "client") return NewRDPValidator()->Validate(key, v);
  return errors::Fail(InvalidKey("rdp", key));
}

errors::Result<Value> SSH::Validate(std::string_view key, const Value& v) const {
  if (key == "save_privatekey_passwords" || key == "allow_rsa_sha1_keys" ||
      key == "prefer_bundled_ssh") {
    return ValidateBool("ssh", key, v);
  }
  if (key == "port_forward_method") return ValidateEnum("ssh", key, v, {"native", "netcat", "nc"});
  if (key == "insecure_forward_agent") return ValidateEnum("ssh", key, v, {"none", "host"});
  if (key == "connection_failed_process_timeout_in_seconds") {
    auto n = ValidateInt("ssh", key, v);
    if (!n) return n;
    if (std::get<int64_t>(*n) <= 0) return errors::Fail(errors::New(std::string(kTimeoutPositive)));
    return n;
  }
  return errors::Fail(InvalidKey("ssh", key));
}

errors::Result<Value> SSHAgent::Validate(std::string_view key, const Value& v) const {
  if (key == "enable") return ValidateBool("ssh_agent", key, v);
  if (key == "keys") return ValidateKeys(key, v);
  return errors::Fail(InvalidKey("ssh_agent", key));
}

errors::Result<Value> ServiceAuth::Validate(std::string_view key, const Value& v) const {
  if (key == "enable") return ValidateServiceAuthBool(key, v);
  return errors::Fail(InvalidKey("service_auth", key));
}

// password_logins, ssh_transport_v2 and disconnected_mode pass validation
// but have no field: storing them fails later with the library's unknown-key
// error.
errors::Result<Value> Beta::Validate(std::string_view key, const Value& v) const {
  if (key == "ssh_bridge_v3" || key == "rdp_signing" || key == "password_logins" ||
      key == "ssh_transport_v2" || key == "disconnected_mode") {
    return ValidateBool("beta", key, v);
  }
  return errors::Fail(InvalidKey("beta", key));
}

errors::Result<Value> Update::Validate(std::string_view key, const Value& v) const {
  if (key != "release_channel") return errors::Fail(InvalidKey("update", key));
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return errors::Fail(Fail(kUpdateMustBeString, std::string(key)));
  if (s->empty() || *s == "stable" || *s == "preview" || *s == "test") return *s;
  return errors::Fail(Fail(kUpdateOneOf, std::string(key), std::string("stable, preview, test")));
}

errors::Result<Value> Network::Validate(std::string_view key, const Value& v) const {
  if (key == "tls_use_bundled_cas") return ValidateBool("network", key, v);
  if (key != "forward_proxy") return errors::Fail(InvalidKey("network", key));
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return errors::Fail(Fail(kNetworkMustBeString, std::string(key)));
  if (s->empty()) return *s;
  if (auto st = utils::ValidateProxyURL(*s); !st) {
    return errors::Fail(errors::Errorf(kInvalidProxy, st.error()));
  }
  return *s;
}

errors::Result<Value> ClientTrustForwarding::Validate(std::string_view key, const Value& v) const {
  if (key == "enable")
    return ValidateEnum(kTrustMessageSection, key, v, {"always", "ask", "never"});
  return errors::Fail(InvalidKey(kTrustMessageSection, key));
}

errors::Result<Value> Client::Validate(std::string_view key, const Value& v) const {
  if (key == "timeout_seconds") return ValidateInt("client", key, v);
  return errors::Fail(InvalidKey("client", key));
}

errors::Result<Value> Config::Validate(std::string_view section, std::string_view key,
                                       const Value& v) const {
  if (section == "rdp") return RDP.Validate(key, v);
  if (section == "ssh") return SSH.Validate(key, v);
  if (section == "beta") return Beta.Validate(key, v);
  if (section == "client") return Client.Validate(key, v);
  if (section == "update") return Update.Validate(key, v);
  if (section == "network") return Network.Validate(key, v);
  if (section == "ssh_agent") return SSHAgent.Validate(key, v);
  if (section == "service_auth") return ServiceAuth.Validate(key, v);
  if (section == "forward_client_trust") return ClientTrustForwarding.Validate(key, v);
  return errors::Fail(errors::Errorf(kInvalidSection, std::string(section)));
}

errors::Status Config::Apply(std::string_view section, std::string_view key, const Value& v) {
  const settings::SettingsCodec codec = settings::SettingsCodec::New();
  auto converted = Validate(section, key, v);
  if (!converted) return errors::Fail(converted.error());
  return codec.Set(this, section, key, *converted);
}

Config Config::MergeFromOptions(const std::map<std::string, Value>& options) const {
  Config merged = Duplicate();
  for (const auto& [name, value] : options) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    // A value the key does not take is dropped: the rest of the options
    // still apply.
    (void)merged.Apply(std::string_view(name).substr(0, dot),
                       std::string_view(name).substr(dot + 1), value);
  }
  return merged;
}

errors::Status Set(std::string_view path, std::string_view section, std::string_view key,
                   std::string_view value) {
  auto current = Get(path, section, key);
  if (!current) return errors::Fail(current.error());
  if (current->Text == value) return {};
  auto converted = Config{}.Validate(section, key, std::string(value));
  if (!converted) return errors::Fail(converted.error());
  if (auto st = settings::SettingsCodec::New().EditAndSave(path, section, key, *converted); !st) {
    return st;
  }
  if (section == "update" && key == "release_channel") return SetNativeAppReleaseChannel(value);
  return {};
}

Value ValueFromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return std::monostate{};
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return j.get<double>();
    case nlohmann::json::value_t::array:
      return settings::Other{"[]interface {}", j.dump()};
    default:
      return settings::Other{"map[string]interface {}", j.dump()};
  }
}

}  // namespace vdk::config
