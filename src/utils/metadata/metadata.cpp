#include "utils/metadata/metadata.h"

#include <mutex>

#include "curlhttp/client.h"
#include "text/fold.h"
#include "text/text.h"

namespace utils::metadata {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
Settings& Current() {
  static Settings s;
  return s;
}
std::shared_ptr<curlhttp::Transport>& Client() {
  static std::shared_ptr<curlhttp::Transport> c;
  return c;
}

// Fails every request with the reason the client could not be built.
class brokenTransport final : public curlhttp::Transport {
 public:
  explicit brokenTransport(errors::Error e) : err_(std::move(e)) {}
  errors::Result<curlhttp::Response> RoundTrip(const ctx::Context&,
                                               const curlhttp::Request&) override {
    return errors::Fail(err_);
  }

 private:
  errors::Error err_;
};

std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "string";
  }
}

}  // namespace

Settings CurrentSettings() {
  std::lock_guard lock(Mu());
  return Current();
}

std::shared_ptr<curlhttp::Transport> MetaClient() {
  std::lock_guard lock(Mu());
  auto& c = Client();
  if (c) return c;
  const Settings& s = Current();
  curlhttp::ClientOptions o;
  o.ConnectTimeout = s.ConnectTimeout;
  o.ResponseHeaderTimeout = s.ResponseHeaderTimeout;
  o.KeepAlive = s.KeepAlive;
  // Never a proxy, whatever the environment says: the services are only
  // reachable from the machine itself.
  o.Direct = true;
  auto built = curlhttp::NewClient(std::move(o));
  c = built ? *built : std::make_shared<brokenTransport>(built.error());
  return c;
}

std::chrono::system_clock::time_point Now() {
  std::function<std::chrono::system_clock::time_point()> now;
  {
    std::lock_guard lock(Mu());
    now = Current().Now;
  }
  return now ? now() : std::chrono::system_clock::now();
}

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

errors::Result<nlohmann::json> ParseJSON(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return errors::Fail(errors::New("unexpected end of JSON input"));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

errors::Result<std::string> TextMember(const nlohmann::json& obj, std::string_view key,
                                       std::string_view record) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return errors::Fail(
        errors::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type string",
                       KindName(*v), record, key));
  }
  return v->get<std::string>();
}

namespace detail {
void SetSettings(Settings s) {
  std::lock_guard lock(Mu());
  Current() = std::move(s);
  Client().reset();
}
}  // namespace detail

}  // namespace utils::metadata
