#include "internal/awssts/sts_client.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "duration/difference.h"
#include "internal/awssts/fetch.h"
#include "internal/awssts/httpsyntax.h"
#include "internal/awssts/kinds.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "text/fold.h"
#include "timestamp/timestamp.h"

namespace internal::awssts {
namespace {

constexpr std::array<std::string_view, 14> kThrottleCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};
constexpr std::array<std::string_view, 2> kRetryableCodes = {"RequestTimeout",
                                                             "RequestTimeoutException"};

bool Contains(const auto& table, std::string_view code) {
  for (std::string_view c : table) {
    if (c == code) return true;
  }
  return false;
}

// Through the kit's calendar: fmt's chrono formatting goes through the
// system clock's nanoseconds, which a signing year past 2262 overflows.
std::string RFC3339(std::chrono::sys_seconds t) {
  return timestamp::Unix(t.time_since_epoch().count(), 0).FormatRFC3339Unchecked();
}

// The member of o named key, matched exactly first and then without regard
// to case, as the AWS answers' JSON decoders do; null when there is none.
const nlohmann::json* Member(const nlohmann::json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  if (auto it = o.find(key); it != o.end()) return &*it;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (text::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Reads o[key] into out when it is present: a text, or null (nothing).
errors::Status TextMember(const nlohmann::json& o, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return errors::Fail(errors::New(fmt::format(
        "json: cannot unmarshal {} into field {} of type string", v->type_name(), key)));
  }
  out = v->get<std::string>();
  return {};
}

// The object at o[key], or null when absent or null; a non-object fails.
errors::Result<const nlohmann::json*> ObjectMember(const nlohmann::json& o, std::string_view key) {
  const nlohmann::json* v = Member(o, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) {
    return errors::Fail(errors::New(
        fmt::format("json: cannot unmarshal {} into field {} of an object", v->type_name(), key)));
  }
  return v;
}

// The document's top-level object (null for a JSON null), or the parse error.
errors::Result<nlohmann::json> ParseJSON(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
  if (!doc.is_object() && !doc.is_null()) {
    return errors::Fail(
        errors::New(fmt::format("json: cannot unmarshal {} into an object", doc.type_name())));
  }
  return doc;
}

errors::Result<pugi::xml_node> ParseXML(pugi::xml_document& doc, std::string_view body) {
  const pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size());
  if (r.status != pugi::status_ok) {
    return errors::Fail(errors::New(fmt::format("XML syntax error: {}", r.description())));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return errors::Fail(errors::New("EOF"));
  return root;
}

}  // namespace

bool ErrorResponse::IsThrottled() const { return Contains(kThrottleCodes, Error.Code); }
bool ErrorResponse::IsRetryable() const { return Contains(kRetryableCodes, Error.Code); }

bool isXMLContentType(std::string_view content_type) {
  auto media = ParseMediaType(content_type);
  return media && (*media == "text/xml" || *media == "application/xml");
}

errors::Status unmarshal(std::string_view content_type, std::string_view body, ErrorResponse& out) {
  if (isXMLContentType(content_type)) {
    pugi::xml_document doc;
    auto root = ParseXML(doc, body);
    if (!root) return errors::Fail(root.error());
    out.Error.Code = root->child("Error").child("Code").text().as_string();
    return {};
  }
  auto doc = ParseJSON(body);
  if (!doc) return errors::Fail(doc.error());
  auto err = ObjectMember(*doc, "Error");
  if (!err) return errors::Fail(err.error());
  if (*err != nullptr) return TextMember(**err, "Code", out.Error.Code);
  return {};
}

errors::Status unmarshal(std::string_view content_type, std::string_view body,
                         GetCallerIdentityResponse& out) {
  if (isXMLContentType(content_type)) {
    pugi::xml_document doc;
    auto root = ParseXML(doc, body);
    if (!root) return errors::Fail(root.error());
    const pugi::xml_node r = root->child("GetCallerIdentityResult");
    out.Result.Account = r.child("Account").text().as_string();
    out.Result.Arn = r.child("Arn").text().as_string();
    out.Result.UserID = r.child("UserId").text().as_string();
    return {};
  }
  auto doc = ParseJSON(body);
  if (!doc) return errors::Fail(doc.error());
  auto resp = ObjectMember(*doc, "GetCallerIdentityResponse");
  if (!resp) return errors::Fail(resp.error());
  if (*resp == nullptr) return {};
  auto result = ObjectMember(**resp, "GetCallerIdentityResult");
  if (!result) return errors::Fail(result.error());
  if (*result == nullptr) return {};
  for (auto [key, field] :
       {std::pair{"Account", &out.Result.Account}, std::pair{"Arn", &out.Result.Arn},
        std::pair{"UserId", &out.Result.UserID}}) {
    if (auto s = TextMember(**result, key, *field); !s) return s;
  }
  return {};
}

Client NewClient(std::vector<Client::Option> options) {
  Client c;
  c.now = [] { return std::chrono::system_clock::now(); };
  const auto timeout = c.timeout;
  c.send = [timeout](const ctx::Context& cx, const curlhttp::Request& req) {
    return Fetch(cx, req, timeout);
  };
  for (auto& o : options) o(c);
  return c;
}

errors::Result<CallerIdentity> Client::GetCallerIdentity(const ctx::Context& c,
                                                         const SignedRequest* req) const {
  if (req == nullptr) {
    return errors::Fail(errors::Errorf("%w: missing signed request", ErrMalformedRequest()));
  }
  const auto signed_at = req->SignedAt();
  // The signing time is the caller's: a year far from now must not wrap.
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(duration::SaturatingSub(now(), signed_at));
  if (age > maxSignAge || age < -maxSignAhead) {
    return errors::Fail(
        errors::Errorf("%w: signed at %s", ErrRequestExpired(), RFC3339(signed_at)));
  }
  auto http = req->HTTPRequest(c);
  if (!http) {
    return errors::Fail(errors::Errorf(
        "building http request to AWS STS from signed request provided failed: %w", http.error()));
  }
  auto [bounded, cancel] = ctx::WithTimeout(c, timeout);
  auto resp = send(bounded, *http);
  cancel();
  if (!resp) return errors::Fail(errors::Errorf("%w: %v", ErrUnavailable(), resp.error()));
  std::string_view body = resp->Body;
  if (body.size() > kMaxSTSAnswerBytes) body = body.substr(0, kMaxSTSAnswerBytes);
  const std::string content_type = resp->Headers.Get("Content-Type");
  const int status = resp->StatusCode;

  ErrorResponse failure;
  if (status != 200) {
    if (auto s = unmarshal(content_type, body, failure); !s) {
      failure.Error.Code.clear();
      slog::Default().Debug("cannot decode aws sts error response", logfields::Error(s.error()));
    }
  }
  const std::string& code = failure.Code();
  if (status >= 500 || status == 408 || failure.IsRetryable()) {
    return errors::Fail(errors::Errorf("%w: status %d %s", ErrUnavailable(), status, code));
  }
  if (status == 429 || failure.IsThrottled()) {
    return errors::Fail(errors::Errorf("%w: status %d %s", ErrTryAgainLater(), status, code));
  }
  if (status == 200) {
    GetCallerIdentityResponse out;
    if (auto s = unmarshal(content_type, body, out); !s) {
      return errors::Fail(errors::Errorf("%w: decoding response: %v", ErrUnavailable(), s.error()));
    }
    return out.Result;
  }
  return errors::Fail(errors::Errorf("%w: status %d %s", ErrRejected(), status, code));
}

errors::Result<ParsedIdentity> Parse(const CallerIdentity* identity) {
  const auto invalid = ErrInvalidIdentityResponse();
  if (identity == nullptr) return errors::Fail(errors::Errorf("%w: no caller identity", invalid));
  if (identity->Account.empty()) return errors::Fail(errors::Errorf("%w: no account", invalid));
  // arn:partition:service:region:account-id:resource, the resource being
  // the rest (it may hold ":" itself).
  std::vector<std::string_view> sections;
  std::string_view rest = identity->Arn;
  for (int i = 0; i < 5; ++i) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    sections.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  const auto bad_arn = [&](std::string_view why) {
    return errors::Fail(
        errors::Errorf("%w: invalid arn %q: %v", invalid, identity->Arn, errors::New(std::string(why))));
  };
  if (!identity->Arn.starts_with("arn:")) return bad_arn("arn: invalid prefix");
  if (sections.size() < 5) return bad_arn("arn: not enough sections");
  const std::string_view arn_account = sections[4];
  const std::string_view resource = rest;
  if (arn_account != identity->Account) {
    return errors::Fail(errors::Errorf("%w: arn account %q, caller account %q", invalid,
                                       std::string(arn_account), identity->Account));
  }
  const auto unsupported = [&] {
    return errors::Fail(errors::Errorf("%w: %q", ErrUnsupportedIdentity(), std::string(resource)));
  };
  ParsedIdentity out;
  out.Account = identity->Account;
  const size_t slash = resource.find('/');
  out.ResourceType = std::string(resource.substr(0, slash));
  const std::string_view after =
      slash == std::string_view::npos ? std::string_view() : resource.substr(slash + 1);
  if (out.ResourceType == "user") {
    const size_t last = after.rfind('/');
    out.ResourceName = std::string(last == std::string_view::npos ? after : after.substr(last + 1));
    out.ResourceID = identity->UserID;
  } else if (out.ResourceType == "assumed-role") {
    const size_t s = after.find('/');
    if (s == std::string_view::npos || s + 1 == after.size()) return unsupported();
    out.ResourceName = std::string(after.substr(0, s));
    out.SessionInfo = std::string(after.substr(s + 1));
    const size_t colon = identity->UserID.find(':');
    out.ResourceID = identity->UserID.substr(0, colon);
  } else if (out.ResourceType == "federated-user") {
    out.ResourceName = std::string(after);
  } else {
    return unsupported();
  }
  if (out.ResourceName.empty()) return unsupported();
  return out;
}

}  // namespace internal::awssts
