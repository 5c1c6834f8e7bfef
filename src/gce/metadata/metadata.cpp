#include "gce/metadata/metadata.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "curlhttp/http.h"
#include "text/strings.h"
#include "text/text.h"
#include "utils/metadata/metadata.h"

namespace gce::metadata {
namespace {

namespace md = utils::metadata;

std::string Host() {
  const char* v = std::getenv(md::kGCEHostEnv);
  if (v != nullptr && *v != '\0') return v;
  return std::string(md::kGCEDefaultHost);
}

struct OnGCEState {
  std::mutex mu;
  std::optional<bool> answer;
};
OnGCEState& OnGCECache() {
  static OnGCEState s;
  return s;
}

errors::Result<std::string> Trimmed(errors::Result<std::string> r) {
  if (!r) return r;
  return std::string(text::TrimSpace(*r));
}

}  // namespace

std::string NotDefinedError::Error() const {
  return text::Sprintf("metadata: GCE metadata %q not defined", Suffix);
}

bool Client::OnGCE(const ctx::Context& c) {
  auto& s = OnGCECache();
  std::lock_guard lock(s.mu);
  if (s.answer) return *s.answer;
  curlhttp::Request req;
  req.URL = "http://" + Host() + "/";
  req.Headers.Set(kFlavorHeader, kFlavor);
  auto resp = md::MetaClient()->RoundTrip(c, req);
  bool yes = resp && resp->Headers.Get(kFlavorHeader) == kFlavor;
  if (!yes && c.Err()) return false;  // cut short: ask again next time
  s.answer = yes;
  return yes;
}

errors::Result<std::string> Client::Get(const ctx::Context& c, std::string_view suffix) {
  curlhttp::Request req;
  req.URL = "http://" + Host() + std::string(kRootPath) + std::string(suffix);
  req.Headers.Set(kFlavorHeader, kFlavor);
  auto resp = md::MetaClient()->RoundTrip(c, req);
  if (!resp) return errors::Fail(resp.error());
  if (resp->StatusCode == 404) {
    return errors::Fail(errors::Make(NotDefinedError{std::string(suffix)}));
  }
  if (resp->StatusCode != 200) {
    return errors::Fail(
        errors::Errorf("metadata: GCE metadata %q: status code %d", suffix, resp->StatusCode));
  }
  return std::move(resp->Body);
}

errors::Result<std::string> Client::InstanceID(const ctx::Context& c) {
  return Trimmed(Get(c, "instance/id"));
}
errors::Result<std::string> Client::ProjectID(const ctx::Context& c) {
  return Trimmed(Get(c, "project/project-id"));
}
errors::Result<std::string> Client::Zone(const ctx::Context& c) {
  auto z = Trimmed(Get(c, "instance/zone"));
  if (!z) return z;
  size_t slash = z->rfind('/');
  return slash == std::string::npos ? *z : z->substr(slash + 1);
}
errors::Result<std::string> Client::InternalIP(const ctx::Context& c) {
  return Trimmed(Get(c, "instance/network-interfaces/0/ip"));
}
errors::Result<std::string> Client::ExternalIP(const ctx::Context& c) {
  return Trimmed(Get(c, "instance/network-interfaces/0/access-configs/0/external-ip"));
}
errors::Result<std::string> Client::InstanceAttributeValue(const ctx::Context& c,
                                                           std::string_view key) {
  return Get(c, "instance/attributes/" + std::string(key));
}
errors::Result<std::string> Client::ProjectAttributeValue(const ctx::Context& c,
                                                          std::string_view key) {
  return Get(c, "project/attributes/" + std::string(key));
}

std::shared_ptr<Client> NewClient() {
  static const std::shared_ptr<Client> client = std::make_shared<Client>();
  return client;
}

namespace detail {
void Reset() {
  auto& s = OnGCECache();
  std::lock_guard lock(s.mu);
  s.answer.reset();
}
}  // namespace detail

}  // namespace gce::metadata
