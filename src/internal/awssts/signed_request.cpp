/*
 * Accepts a POST request given as method, headers and body only if it is a well-formed SigV4
 * GetCallerIdentity call aimed at an STS endpoint, and can rebuild it as an outgoing HTTP request.
 * NewSignedRequest canonicalizes the header names, builds a signedRequest and runs Check, which
 * parses the Authorization header and compares its parts with the body, the other headers, the
 * date and the host. The accessors and HTTPRequest rely on what Check stored, so Check must
 * succeed before the object is handed out. The signature is checked for shape, not verified
 * cryptographically; that is left to STS. The regular expressions are compiled once and shared by
 * all requests.
 */
#include "internal/awssts/signed_request.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "internal/awssts/httpsyntax.h"
#include "internal/awssts/partitions.h"
#include "text/fold.h"
#include "text/strings.h"
#include "urlparse/query.h"

namespace internal::awssts {

namespace {

// Spelled in canonical form, because Check looks them up as they stand in a header set whose keys
// are already canonical.
constexpr std::array<std::string_view, 7> kSingleValueHeaders = {
    "Host",         "Authorization",  "X-Amz-Date", "X-Amz-Security-Token",
    "Content-Type", "Content-Length", "Accept"};
constexpr std::array<std::string_view, 2> kMustBeSigned = {"Host", "X-Amz-Date"};
const std::vector<std::string>& StsMediaTypes() {
  static const std::vector<std::string> types = {"application/json", "text/xml", "application/xml"};
  return types;
}
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// Region groups; \d and \w are ASCII in RE2.
constexpr std::string_view kCommercial = R"((?:us|eu|ap|sa|ca|me|af|il|mx)-[a-z0-9]+-\d+)";
// The region groups do not overlap: the middle part, [a-z0-9]+, admits no hyphen, so us-gov-west-1
// fails kCommercial, which would need digits right after "us-gov-". Keep this property when adding
// a group, since ValidateHost settles on the first host pattern that matches.
constexpr std::string_view kGov = R"(us-gov-[a-z0-9]+-\d+)";
constexpr std::string_view kChina = R"(cn-[a-z0-9]+-\d+)";
constexpr std::string_view kEusc = R"(eusc-de-[a-z0-9]+-\d+)";
constexpr std::string_view kIso = R"(us-iso-[a-z0-9]+-\d+)";
constexpr std::string_view kIsob = R"(us-isob-[a-z0-9]+-\d+)";
constexpr std::string_view kIsoe = R"(eu-isoe-[a-z0-9]+-\d+)";
constexpr std::string_view kIsof = R"(us-isof-[a-z0-9]+-\d+)";

// Makes the dots in a suffix literal; unescaped, a dot would match any character and let foreign
// host names through.
std::string Escape(std::string_view s) {
  return RE2::QuoteMeta(re2::StringPiece(s.data(), s.size()));
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// "sts" or "sts-fips", a region of the group (captured), one of the suffixes.
std::string StsHost(std::string_view regions, const std::vector<std::string>& suffixes) {
  std::vector<std::string> escaped;
  for (const auto& s : suffixes) escaped.push_back(Escape(s));
  return std::string(R"(^sts(?:-fips)?\.()") + std::string(regions) +
         ")\\.(?:" + Join(escaped, "|") + ")$";
}

// The member initializers build the three field patterns before the constructor body fills the
// host list. RE2 can be neither copied nor moved, hence the pointers in the vector.
struct Patterns {
  RE2 signature{"^[0-9a-f]{64}$"};
  RE2 access_key_id{R"(^\w{16,128}$)"};
  RE2 region{
      "^(?:" +
      Join({std::string(kCommercial), std::string(kGov), std::string(kChina), std::string(kEusc),
            std::string(kIso), std::string(kIsob), std::string(kIsoe), std::string(kIsof)},
           "|") +
      ")$"};
  std::vector<std::unique_ptr<RE2>> hosts;

  // The first pattern has no capturing group, which tells ValidateHost that this host is not tied
  // to a region. Each other pattern captures exactly one group, the region. The region constants
  // must therefore use only non-capturing groups, (?:...), or the captured text would no longer be
  // the region alone.
  Patterns() {
    const std::vector<std::string> patterns = {
        "^sts\\." + Escape(kCommercialSuffix) + "$",
        StsHost(std::string(kCommercial) + "|" + std::string(kGov),
                {std::string(kCommercialSuffix), std::string(kCommercialDualStackSuffix)}),
        "^sts\\.dualstack\\.(" + std::string(kCommercial) + ")\\." + Escape(kCommercialSuffix) +
            "$",
        StsHost(kChina, {std::string(kChinaSuffix), std::string(kChinaDualStackSuffix)}),
        StsHost(kEusc, {std::string(kEuscSuffix), std::string(kEuscDualStackSuffix)}),
        StsHost(kIso, {std::string(kIsoSuffix)}),
        StsHost(kIsob, {std::string(kIsobSuffix)}),
        StsHost(kIsoe, {std::string(kIsoeSuffix)}),
        StsHost(kIsof, {std::string(kIsofSuffix)}),
    };
    for (const auto& p : patterns) hosts.push_back(std::make_unique<RE2>(p));
  }
};

// Initialization of a function-local static is thread-safe and happens on first use, so concurrent
// callers share one compiled set.
const Patterns& Compiled() {
  static const Patterns p;
  return p;
}

// FullMatch demands that the whole string match, so a valid value with extra text before or after
// it fails.
bool Matches(const RE2& re, std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace

// Not file-local: detail::signedRequest, a class with linkage, holds one,
// and in a combined unit GCC takes this file for a header and warns of a
// file-local type inside such a class (-Wsubobject-linkage).
namespace detail {

// The parsed Authorization header.
struct authorization {
  std::string accessKeyID;
  // Kept as the text found in the credential scope. Parsing does not check its form; Check does so
  // indirectly by comparing it with the day in X-Amz-Date.
  std::string date;
  std::string region;
  // In the order given in the Authorization header, with any repeats kept.
  std::vector<std::string> SignedHeaders;

  // Takes the name in any case. Only the argument is lowered, so this depends on
  // ParseAuthorization having refused upper case in the stored list.
  bool IsSigned(std::string_view name) const {
    const std::string lower = text::ToLower(name);
    return std::find(SignedHeaders.begin(), SignedHeaders.end(), lower) != SignedHeaders.end();
  }
};

}  // namespace detail

using detail::authorization;

namespace {

// Keeps empty pieces and always returns at least one: "" gives {""}, and "a,,b" gives {"a", "",
// "b"}. Callers can thus detect missing parts by count or content.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The format must begin with %w, which consumes the ErrMalformedRequest passed first; the
// remaining arguments fill the verbs after it.
errors::Error Malformed(std::string_view format, const auto&... args) {
  return errors::Errorf(format, ErrMalformedRequest(), args...);
}

errors::Result<authorization> ParseAuthorization(std::string_view value) {
  const auto& re = Compiled();
  if (value.empty()) {
    return errors::Fail(errors::Errorf("%w: authorization header missing", ErrBadSignedRequest()));
  }
  const size_t space = value.find(' ');
  if (space == std::string_view::npos || value.substr(0, space) != kAuthScheme) {
    return errors::Fail(Malformed("%w: authorization must use %s", kAuthScheme));
  }
  std::map<std::string, std::string, std::less<>> params;
  // Splits at the first '=' only, so a value may itself contain one. An empty piece, as left by a
  // trailing comma, has no '=' and fails.
  for (const auto& raw : Split(value.substr(space + 1), ',')) {
    const std::string_view piece = text::TrimSpace(raw);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return errors::Fail(Malformed("%w: invalid authorization parameter %q", raw));
    }
    std::string name(piece.substr(0, eq));
    // A repeated parameter is refused rather than resolved, since two readers could otherwise
    // choose different values for the same header.
    if (params.contains(name)) {
      return errors::Fail(Malformed("%w: duplicate authorization parameter %q", name));
    }
    params.emplace(std::move(name), std::string(piece.substr(eq + 1)));
  }
  const auto param = [&](std::string_view name) -> std::optional<std::string> {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };

  // The scope reads key/day/region/service/terminator, for example
  // KEY/20250102/us-east-1/sts/aws4_request, which splits into five parts. An absent Credential
  // becomes "", splits into one part and fails the same test.
  const auto scope = Split(param("Credential").value_or(""), '/');
  if (scope.size() != 5 || scope[4] != "aws4_request") {
    return errors::Fail(Malformed("%w: invalid credential scope"));
  }
  if (!Matches(re.access_key_id, scope[0])) {
    return errors::Fail(Malformed("%w: invalid access key id"));
  }
  if (scope[3] != "sts") {
    return errors::Fail(Malformed("%w: signed for service %q, want %s", scope[3], "sts"));
  }
  if (!Matches(re.region, scope[2])) {
    return errors::Fail(Malformed("%w: invalid region %q", scope[2]));
  }
  const auto signed_headers = param("SignedHeaders");
  const auto signature = param("Signature");
  if (!signed_headers || !signature || signature->empty()) {
    return errors::Fail(Malformed("%w: missing %s or %s", "SignedHeaders", "Signature"));
  }
  if (!Matches(re.signature, *signature)) {
    return errors::Fail(Malformed("%w: %s must be 64 lowercase hex characters", "Signature"));
  }
  // Needed for IsSigned, which compares with lower-case names. Bytes that are not legal in a
  // header name are caught later, by IsToken in CheckSignedHeaders.
  if (std::any_of(signed_headers->begin(), signed_headers->end(),
                  [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
    return errors::Fail(Malformed("%w: %s must be lowercase", "SignedHeaders"));
  }
  return authorization{scope[0], scope[1], scope[2], Split(*signed_headers, ';')};
}

// The first value of a canonical name, or "".
std::string First(const HeaderSet& h, std::string_view canonical) {
  auto it = h.find(std::string(canonical));
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

// An empty string counts as a value, so a signed header that is present but blank passes.
bool HasValue(const HeaderSet& h, const std::string& canonical) {
  auto it = h.find(canonical);
  return it != h.end() && !it->second.empty();
}

errors::Status CheckSignedHeaders(const HeaderSet& h, const authorization& auth) {
  for (auto name : kMustBeSigned) {
    if (!auth.IsSigned(name)) return errors::Fail(Malformed("%w: header %s must be signed", name));
  }
  // A session token must be covered by the signature when present, and must be present when the
  // key id has the temporary prefix. A token sent with another kind of key id is accepted as long
  // as it is signed.
  const std::string token = First(h, "X-Amz-Security-Token");
  if (!token.empty() && !auth.IsSigned("X-Amz-Security-Token")) {
    return errors::Fail(Malformed("%w: header %s must be signed", "X-Amz-Security-Token"));
  }
  if (auth.accessKeyID.starts_with(kTemporaryKeyPrefix) && token.empty()) {
    return errors::Fail(Malformed("%w: temporary access key requires %s", "X-Amz-Security-Token"));
  }
  // A signed Accept has to be forwarded unchanged, so its type is restricted here. An unsigned one
  // is not examined, because HTTPRequest replaces it.
  if (auth.IsSigned("accept")) {
    auto type = ParseMediaType(First(h, "Accept"));
    const auto& allowed = StsMediaTypes();
    if (!type || std::find(allowed.begin(), allowed.end(), *type) == allowed.end()) {
      return errors::Fail(Malformed("%w: signed %s must be one of %v", "Accept", allowed));
    }
  }
  for (const auto& name : auth.SignedHeaders) {
    const std::string canonical = CanonicalHeaderKey(name);
    // Content-Length may be signed yet absent from the set, since HTTPRequest never copies it;
    // CheckBody compares its value when there is one.
    if (canonical == "Content-Length") continue;
    if (!HasValue(h, canonical)) {
      return errors::Fail(Malformed("%w: signed header %s is missing", name));
    }
  }
  // Covers every header that HTTPRequest copies from the set: the signed ones plus Authorization
  // and Content-Type, which go out whether signed or not.
  std::vector<std::string> names = auth.SignedHeaders;
  names.emplace_back("Authorization");
  names.emplace_back("Content-Type");
  for (const auto& name : names) {
    if (!IsToken(name)) return errors::Fail(Malformed("%w: invalid header name %q", name));
    auto it = h.find(CanonicalHeaderKey(name));
    if (it == h.end()) continue;
    for (const auto& v : it->second) {
      if (!IsFieldValue(v)) {
        return errors::Fail(Malformed("%w: invalid value for header %s", name));
      }
    }
  }
  return {};
}

// Compares decoded parameters rather than raw text. The order of the two pairs does not matter,
// but a second Action gives that key two values, and any additional key makes the maps differ;
// both fail.
errors::Status CheckBody(const HeaderSet& h, std::string_view body) {
  auto form = urlparse::ParseQuery(body);
  if (!form) {
    return errors::Fail(Malformed("%w: body is not form encoded: %v", form.error()));
  }
  std::map<std::string, std::vector<std::string>> values;
  for (auto& [k, v] : *form) values[k].push_back(v);
  const std::map<std::string, std::vector<std::string>> want = {{"Action", {"GetCallerIdentity"}},
                                                                {"Version", {"2011-06-15"}}};
  if (values != want) return errors::Fail(Malformed("%w: body must be %q", kGetCallerIdentityBody));
  const std::string length = First(h, "Content-Length");
  // A textual comparison: for a 43-byte body "43" passes and "043" does not. A missing or empty
  // length is accepted.
  if (!length.empty() && length != std::to_string(body.size())) {
    return errors::Fail(Malformed("%w: content length %s does not match body", length));
  }
  return {};
}

}  // namespace

namespace detail {

class signedRequest final : public SignedRequest {
 public:
  signedRequest(std::string method, HeaderSet headers, std::string body)
      : method_(std::move(method)), headers_(std::move(headers)), body_(std::move(body)) {}

  // The checks, in order; the first failure is returned.
  errors::Status Check() {
    if (method_ != "POST") {
      return errors::Fail(Malformed("%w: method must be POST, got %q", method_));
    }
    // Must precede the calls to First below, which would otherwise silently ignore further values.
    // Spellings merged by NewSignedRequest count together, so "host" and "Host" with one value
    // each are refused.
    for (auto name : kSingleValueHeaders) {
      auto it = headers_.find(std::string(name));
      if (it != headers_.end() && it->second.size() > 1) {
        return errors::Fail(Malformed("%w: header %s must have a single value", name));
      }
    }
    auto type = ParseMediaType(First(headers_, "Content-Type"));
    if (!type || *type != kFormType) {
      return errors::Fail(Malformed("%w: content type must be application/x-www-form-urlencoded"));
    }
    if (auto st = CheckBody(headers_, body_); !st) return st;
    auto auth = ParseAuthorization(First(headers_, "Authorization"));
    if (!auth) return errors::Fail(auth.error());
    if (auto st = CheckSignedHeaders(headers_, *auth); !st) return st;
    auto at = ParseAmzDate(First(headers_, "X-Amz-Date"));
    if (!at) return errors::Fail(Malformed("%w: invalid X-Amz-Date: %v", at.error()));
    // The first eight characters are the day: 20250102T030405Z gives 20250102, which must equal
    // the day in the credential scope.
    if (FormatAmzDate(*at).substr(0, 8) != auth->date) {
      return errors::Fail(
          Malformed("%w: credential date %q does not match X-Amz-Date", auth->date));
    }
    if (auto st = ValidateHost(Host(), auth->region); !st) return st;
    // Stored only after the last check, so a failed Check leaves both fields at their defaults.
    // The move also has to come after the last use of auth's date and region.
    auth_ = std::move(*auth);
    signed_at_ = *at;
    return {};
  }

  std::string Body() const override { return body_; }
  std::string GetAuthRegion() const override { return auth_.region; }
  HeaderSet Headers() const override { return headers_; }
  std::chrono::sys_seconds SignedAt() const override { return signed_at_; }
  std::string Host() const override { return First(headers_, "Host"); }

  errors::Result<curlhttp::Request> HTTPRequest(const ctx::Context&) const override {
    // The host passed ValidateHost, so it is a plain DNS name.
    const std::string host = Host();
    curlhttp::Request req;
    req.Method = method_;
    req.URL = "https://" + host + "/";
    req.Body = body_;
    // Signed headers must reach STS with the values that were signed, or the signature will not
    // verify. Unsigned headers are dropped, apart from the ones set after the loop.
    for (const auto& name : auth_.SignedHeaders) {
      const std::string canonical = CanonicalHeaderKey(name);
      if (canonical == "Host" || canonical == "Content-Length") continue;
      // A name may appear twice in the signed list; clearing it first keeps its values from being
      // added twice.
      req.Headers.Del(canonical);
      auto it = headers_.find(canonical);
      if (it == headers_.end()) continue;
      for (const auto& v : it->second) req.Headers.Add(canonical, v);
    }
    req.Headers.Set("Authorization", First(headers_, "Authorization"));
    req.Headers.Set("Content-Type", First(headers_, "Content-Type"));
    if (!auth_.IsSigned("accept")) req.Headers.Set("Accept", "application/json");
    return req;
  }

 private:
  std::string method_;
  HeaderSet headers_;
  std::string body_;
  authorization auth_;
  std::chrono::sys_seconds signed_at_{};
};

}  // namespace detail

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  // The flag is set at the start and after each hyphen, so "x-aMZ-date" becomes "X-Amz-Date". Only
  // ASCII letters change, independent of locale.
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

errors::Result<std::shared_ptr<const SignedRequest>> NewSignedRequest(std::string_view method,
                                                                      const HeaderSet& headers,
                                                                      std::string_view body) {
  HeaderSet copy;
  for (const auto& [name, values] : headers) {
    // Names are visited in byte order, upper case before lower, so {"HOST": a, "host": b} merges
    // to Host: a, b.
    auto& dst = copy[CanonicalHeaderKey(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  auto req = std::make_shared<detail::signedRequest>(std::string(method), std::move(copy),
                                                     std::string(body));
  if (auto st = req->Check(); !st) return errors::Fail(st.error());
  return std::shared_ptr<const SignedRequest>(std::move(req));
}

// The match is case-sensitive and covers the whole string, so a port or a trailing dot makes the
// host invalid.
errors::Status ValidateHost(std::string_view host, std::string_view region) {
  if (host.empty()) return errors::Fail(Malformed("%w: missing Host header"));
  const re2::StringPiece text(host.data(), host.size());
  const auto& hosts = Compiled().hosts;
  for (const auto& re : hosts) {
    // A host without a captured region is accepted for whatever region was signed. RE2 fails a
    // match that asks for more captures than the pattern has, so this case needs its own call.
    if (re->NumberOfCapturingGroups() == 0) {
      if (RE2::FullMatch(text, *re)) return {};
      continue;
    }
    std::string captured;
    if (!RE2::FullMatch(text, *re, &captured)) continue;
    // The host is a known endpoint here, so a mismatch is reported as a malformed request, not an
    // invalid host: sts.us-west-2 under the commercial suffix with a signature for us-east-1 ends
    // here.
    if (captured != region) {
      return errors::Fail(Malformed("%w: signed for region %q, host is in %q", region, captured));
    }
    return {};
  }
  return errors::Fail(errors::Errorf("%w: %q", ErrInvalidHost(), host));
}

}  // namespace internal::awssts
