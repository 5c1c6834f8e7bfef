/*
 * Reads EC2 instance metadata over HTTP through one shared State, built on first use, that holds
 * the token client, three cached documents and the on-instance answer. The public functions take
 * the State from St() and reach the service through awsMetaClient::Get, which first asks
 * refreshToken for a token and then sends the read with or without it. Above that, getTrimmed and
 * getList shape text answers, and IdentityDoc decodes JSON. Reset only empties the slot: a call
 * already under way keeps its State alive through its shared_ptr.
 */
#include "aws/metadata/metadata.h"

#include <mutex>

#include "logfields/logfields.h"
#include "slog/slog.h"
#include "text/strings.h"
#include "text/text.h"
#include "urlparse/urlparse.h"
#include "utils/metadata/metadata.h"

namespace aws::metadata {
namespace {

namespace md = utils::metadata;

constexpr std::string_view kTokenHeader = "X-aws-ec2-metadata-token";
constexpr std::string_view kTokenTTLHeader = "X-aws-ec2-metadata-token-ttl-seconds";

// An empty variable counts as unset. The text is copied at once, so a later change of the
// environment does not reach a client already built.
std::string HostFromEnv() {
  const char* v = std::getenv(md::kAWSHostEnv);
  if (v != nullptr && *v != '\0') return v;
  return std::string(md::kAWSDefaultHost);
}

// Whether a request can be formed from url: a host text that makes no
// valid URL fails here, before anything is sent or any state changes.
errors::Status CheckURL(const std::string& url) {
  auto u = urlparse::Parse(url);
  if (!u) return errors::Fail(errors::Errorf("parse %q: %w", url, u.error()));
  if (u->Host.empty()) return errors::Fail(errors::Errorf("parse %q: missing host", url));
  return {};
}

// The process-wide client. The lock guards the token members and is held
// across the token exchange, so concurrent reads ask for one token.
class awsMetaClient {
 public:
  awsMetaClient() : host_(HostFromEnv()) {}

  // Has four outcomes for Get: a token; an empty string, meaning read without the header; an error
  // wrapping ErrBypassTokenRetrieval, which also means read without it; and another error, which
  // ends the read.
  errors::Result<std::string> refreshToken(const ctx::Context& c) {
    std::lock_guard lock(mu_);
    if (disabled_) {
      return errors::Fail(
          errors::Errorf("Cannot get token, disabled imdsv2 - %w", ErrBypassTokenRetrieval()));
    }
    // Taken before the exchange, so the time the exchange takes counts against the token's life
    // and not in its favour.
    auto now = md::Now();
    // Strictly after: a token got at T is still returned at T+180 s and replaced at T+181 s.
    if (!(now > expiry_)) return token_;
    curlhttp::Request req;
    req.Method = "PUT";
    req.URL = text::Sprintf("http://%s/latest/api/token", host_);
    // This error does not wrap the bypass error, so Get stops on it, and disabled_ stays as it
    // was.
    if (auto st = CheckURL(req.URL); !st) return errors::Fail(st.error());
    // 180 + 5, sent as "185": the service keeps the token a little longer than this client uses
    // it.
    req.Headers.Set(kTokenTTLHeader, std::to_string(std::chrono::seconds(kTokenTTL).count() + 5));
    auto resp = md::MetaClient()->RoundTrip(c, req);
    if (!resp) {
      // A read cut short by our own context says nothing about the service.
      if (!c.Err()) disabled_ = true;
      // The exchange's error goes in as text only; the wrapped error is the bypass one, which Get
      // looks for.
      return errors::Fail(
          errors::Errorf("%s - %w", resp.error().Message(), ErrBypassTokenRetrieval()));
    }
    switch (resp->StatusCode) {
      case 200:
        token_ = std::move(resp->Body);
        expiry_ = now + kTokenTTL;
        return token_;
      // No token, but no failure either. expiry_ is left alone, so the next read asks again.
      case 400:
        return std::string();
      // These three answers turn tokens off for the life of this client. Other statuses, such as
      // 500, fail only this attempt, and the next read asks again.
      case 403:
      case 404:
      case 405:
        disabled_ = true;
        [[fallthrough]];
      default:
        return errors::Fail(errors::Errorf("unknown error - %w", ErrBypassTokenRetrieval()));
    }
  }

  // The path may come with or without its leading slash, as kInstanceIDPath does without; the
  // errors quote it as given or within the full URL.
  errors::Result<std::string> Get(const ctx::Context& c, std::string_view path) {
    const slog::Logger log = slog::Default();
    std::string token;
    auto t = refreshToken(c);
    if (t) {
      token = std::move(*t);
    } else if (errors::Is(t.error(), ErrBypassTokenRetrieval())) {
      log.Debug("Try to get metadata with imdsv1", slog::String("suffix", std::string(path)),
                logfields::Error(t.error()));
    } else {
      log.Debug("Cannot get metadata", slog::String("suffix", std::string(path)),
                logfields::Error(t.error()));
      return errors::Fail(t.error());
    }
    std::string_view rel = path;
    if (rel.starts_with('/')) rel.remove_prefix(1);
    curlhttp::Request req;
    req.URL = text::Sprintf("http://%s/%s", host_, rel);
    if (auto st = CheckURL(req.URL); !st) return errors::Fail(st.error());
    if (!token.empty()) req.Headers.Set(kTokenHeader, token);
    auto resp = md::MetaClient()->RoundTrip(c, req);
    if (!resp) return errors::Fail(resp.error());
    // Kept apart from other statuses so that callers can pick out an undefined path by its type.
    if (resp->StatusCode == 404)
      return errors::Fail(errors::Make(NotDefinedError{std::string(path)}));
    if (resp->StatusCode != 200) {
      return errors::Fail(
          errors::Errorf("status code %d trying to fetch %s", resp->StatusCode, req.URL));
    }
    return std::move(resp->Body);
  }

 private:
  const std::string host_;
  std::mutex mu_;
  std::string token_;
  // Starts at the epoch, so with a present-day clock the first read asks for a token.
  std::chrono::system_clock::time_point expiry_{};
  // Never cleared once set; only a new State starts with tokens on again.
  bool disabled_ = false;
};

// A value read until one read succeeds. The lock is held across the read,
// so concurrent first callers wait for it and share its result.
struct cachedValue {
  explicit cachedValue(std::string_view p) : path(p) {}
  std::optional<std::string> get(const ctx::Context& c);

  // A view, not a copy: the text must outlive this object, as the constants used in State do.
  const std::string_view path;
  std::mutex mu;
  std::optional<std::string> value;
};

// asked tells a kept "no" from a question not yet put; answer means something only once asked is
// true. Both are guarded by mu.
struct onAWSState {
  std::mutex mu;
  bool asked = false;
  bool answer = false;
};

// All process-wide state, replaced as a whole by Reset.
struct State {
  awsMetaClient client;
  cachedValue instanceIdent{kIdentityDocumentPath};
  cachedValue instanceSignature{kIdentitySignaturePath};
  cachedValue pkcs7InstanceSignature{kPKCS7SignaturePath};
  onAWSState onAWS;
};

std::mutex& StateMu() {
  static std::mutex mu;
  return mu;
}
// Call with StateMu held, as St and Reset do; the reference gives direct access to the shared
// slot.
std::shared_ptr<State>& StateSlot() {
  static std::shared_ptr<State> s;
  return s;
}
// Hands out a shared owner and frees StateMu on return, so no request runs under that lock and a
// Reset cannot destroy a State in use.
std::shared_ptr<State> St() {
  std::lock_guard lock(StateMu());
  auto& s = StateSlot();
  if (!s) s = std::make_shared<State>();
  return s;
}

// Holds only this value's lock during the read, so a slow document does not make callers of the
// other cached values wait on it.
std::optional<std::string> cachedValue::get(const ctx::Context& c) {
  std::lock_guard lock(mu);
  if (!value) {
    // A failed read is not reported: the next call reads again.
    if (auto body = St()->client.Get(c, path)) value = std::move(*body);
  }
  return value;
}

errors::Result<std::string> getTrimmed(const ctx::Context& c, std::string_view path) {
  auto body = Get(c, path);
  if (!body) return errors::Fail(body.error());
  return std::string(text::TrimSpace(*body));
}

// Splits the trimmed body at newlines: "a\nb\n" is trimmed to "a\nb" and gives "a" and "b". An
// empty body gives one empty item, not an empty list.
errors::Result<std::vector<std::string>> getList(const ctx::Context& c, std::string_view path) {
  auto body = getTrimmed(c, path);
  if (!body) return errors::Fail(body.error());
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = body->find('\n', start);
    out.push_back(body->substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// mac must come without its trailing slash, since base + "/vpc-id" adds one. A failed VPC read
// leaves VPCId empty and goes on; a failed address read fails the interface.
errors::Result<Network> getNetwork(const ctx::Context& c, const std::string& mac) {
  std::string base = std::string(kMACsPath) + mac;
  Network n;
  n.MAC = mac;
  if (auto vpc = getTrimmed(c, base + "/vpc-id")) {
    n.VPCId = std::move(*vpc);
  } else {
    slog::Default().Info("unable to detect VPC ID - this is probably an EC2 classic instance",
                         slog::String("mac", mac), logfields::Error(vpc.error()));
  }
  auto addrs = getList(c, base + "/local-ipv4s");
  if (!addrs) return errors::Fail(addrs.error());
  n.Addresses = std::move(*addrs);
  return n;
}

}  // namespace

// One object for the whole process, so the errors wrapped in refreshToken and the test in Get
// refer to the same one.
const errors::Error& ErrBypassTokenRetrieval() {
  static const errors::Error e = errors::New("bypass token");
  return e;
}

std::string NotDefinedError::Error() const {
  return text::Sprintf("metadata: AWS metadata %q not defined", Path);
}

jsonw::Value Network::ToJSON() const {
  jsonw::Value v = jsonw::Value::MakeObject();
  v.Set("mac", MAC);
  if (!VPCId.empty()) v.Set("vpc_id", VPCId);
  if (!Addresses.empty()) {
    jsonw::Value list = jsonw::Value::MakeArray();
    for (const auto& a : Addresses) list.Append(a);
    v.Set("addresses", std::move(list));
  }
  return v;
}

errors::Result<std::string> Get(const ctx::Context& c, std::string_view path) {
  return St()->client.Get(c, path);
}

bool OnAWS(const ctx::Context& c) {
  auto st = St();
  std::lock_guard lock(st->onAWS.mu);
  if (st->onAWS.asked) return st->onAWS.answer;
  // Any failure counts as "no", a 500 as much as a 404, and is kept unless the context had ended.
  // The lock is held meanwhile, so concurrent callers share one read.
  bool answer = Get(c, kInstanceIDPath).has_value();
  if (!answer && c.Err()) return false;  // cut short: ask again next time
  st->onAWS.asked = true;
  st->onAWS.answer = answer;
  return answer;
}

errors::Result<std::string> ExternalIP(const ctx::Context& c) {
  return getTrimmed(c, kPublicIPv4Path);
}

errors::Result<Identity> IdentityDoc(const ctx::Context& c) {
  // A failed read becomes an empty text, which the JSON parser then rejects; that is how the
  // caller learns of it.
  std::string raw = St()->instanceIdent.get(c).value_or("");
  auto doc = md::ParseJSON(raw);
  if (!doc) return errors::Fail(doc.error());
  // JSON null passes like an object; arrays, strings, booleans and numbers are refused by kind.
  if (!doc->is_object() && !doc->is_null()) {
    return errors::Fail(
        errors::Errorf("json: cannot unmarshal %s into Go value of type metadata.Identity",
                       doc->is_array()     ? "array"
                       : doc->is_string()  ? "string"
                       : doc->is_boolean() ? "bool"
                                           : "number"));
  }
  Identity id;
  struct Field {
    std::string_view key;
    std::string Identity::*member;
  };
  // Pairs each JSON key with the member it fills; a new text field needs a member in Identity and
  // a row here.
  static constexpr Field kFields[] = {{"instanceId", &Identity::InstanceID},
                                      {"accountId", &Identity::AccountID},
                                      {"instanceType", &Identity::InstanceType},
                                      {"availabilityZone", &Identity::AvailabilityZone},
                                      {"region", &Identity::Region}};
  for (const auto& f : kFields) {
    auto v = md::TextMember(*doc, f.key, "Identity");
    if (!v) return errors::Fail(v.error());
    id.*f.member = std::move(*v);
  }
  // Raw also keeps the members that the table does not name.
  id.Raw = std::move(raw);
  return id;
}

// The result itself is never an error here; a failed read shows as an empty optional inside it.
errors::Result<std::optional<std::string>> IdentitySignature(const ctx::Context& c) {
  return St()->instanceSignature.get(c);
}

errors::Result<std::optional<std::string>> PKCS7IdentitySignature(const ctx::Context& c) {
  return St()->pkcs7InstanceSignature.get(c);
}

errors::Result<std::vector<Network>> Networks(const ctx::Context& c) {
  auto macs = getList(c, kMACsPath);
  if (!macs) return errors::Fail(macs.error());
  std::vector<Network> out;
  for (std::string& mac : *macs) {
    // The service lists interfaces as directories, "0a:01/"; getNetwork needs "0a:01".
    if (mac.ends_with('/')) mac.pop_back();
    auto n = getNetwork(c, mac);
    if (!n) return errors::Fail(n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

namespace detail {
void Reset() {
  std::lock_guard lock(StateMu());
  StateSlot().reset();
}
}  // namespace detail

}  // namespace aws::metadata
