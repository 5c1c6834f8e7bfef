#include "apiclient/utils/utils.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "jsonw/reader.h"
#include "terminal/writer.h"
#include "text/text.h"
#include "timestamp/timestamp.h"
#include "urlparse/redact.h"

namespace apiclient::utils {
namespace {

constexpr std::array<std::string_view, 2> kCredentialHeaders = {"Authorization", "X-HXV-Token"};
constexpr std::array<std::string_view, 18> kSecretBodyKeys = {
    "key_secret",
    "token_secret",
    "bearer_token",
    "access_token",
    "refresh_token",
    "id_token",
    "client_secret",
    "password",
    "secret",
    "jwt",
    "api_key",
    // A workload's issued token is a bearer credential as well.
    "token",
    // Connection answers hand out key material and encrypted passwords.
    "private_key",
    "encrypted_password",
    // The key a workload connection's API key secrets are hashed with.
    "secret_hash_key",
    // A server account's password as a crypt hash, open to offline guessing.
    "crypt_entry",
    // An OAuth authorization code is text; the error records' numeric
    // "code" is not masked, as only text values of these keys are.
    "code",
    // A secret or account credential revealed in plain text.
    "secret_plaintext",
};

// Members whose whole value is secret, whatever its JSON type: a vaulted
// secret's values in the clear, a map of key to value; a workload's signed
// AWS request, a bearer proof of its identity while the signature is fresh;
// a token, also when it is an object (a server's enrolment token).
constexpr std::array<std::string_view, 3> kSecretValueKeys = {"plain_text", "aws_signed_request",
                                                              "token"};

// Any member whose name ends in one of these words (any letter case) holds
// a secret text as well: services name credentials "vault_token",
// "userPassword" or "clientSecret" as often as by the names above.
constexpr std::array<std::string_view, 3> kSecretSuffixes = {"token", "secret", "password"};

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return curlhttp::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

bool IsSecretKey(std::string_view key) {
  for (std::string_view k : kSecretBodyKeys) {
    if (k == key) return true;
  }
  for (std::string_view suffix : kSecretSuffixes) {
    if (EndsWithFold(key, suffix)) return true;
  }
  return false;
}

bool IsSecretValueKey(std::string_view key) {
  return std::find(kSecretValueKeys.begin(), kSecretValueKeys.end(), key) != kSecretValueKeys.end();
}

// A body with the secret values replaced, the text between them copied as
// read. `complete` tells whether the body is one whole JSON document; when
// it is not, text covers the body up to the end of the last whole token read
// before the break (never into a value that is cut off).
struct Masked {
  std::string text;
  bool complete = false;
  size_t consumed = 0;  // body bytes that text stands for
};

Masked Mask(std::string_view body) {
  static constexpr std::string_view kMasked = "\"OMITTED\"";
  enum class Mode { kNone, kText, kWhole };
  using Kind = jsonw::Reader::Kind;
  jsonw::Reader r(body);
  Masked out;
  size_t copied = 0;  // body bytes written to out.text so far
  size_t good = 0;    // end of the last whole token read
  // The open containers, innermost last: the reader keeps its own stack,
  // so deep nesting takes no stack here either.
  std::string open;
  // Reads one value that a key of this mode introduces.
  auto value = [&](Mode mode) {
    const Kind k = r.Peek();
    const size_t start = r.Offset();
    if (mode == Mode::kWhole || (mode == Mode::kText && k == Kind::kString)) {
      if (!r.Skip()) return false;
      out.text.append(body.substr(copied, start - copied));
      out.text.append(kMasked);
      copied = good = r.Offset();
      return true;
    }
    if (k == Kind::kObject || k == Kind::kArray) {
      if (!(k == Kind::kObject ? r.BeginObject() : r.BeginArray())) return false;
      open.push_back(k == Kind::kObject ? '{' : '[');
    } else if (!r.Skip()) {
      return false;
    }
    good = r.Offset();
    return true;
  };
  bool ok = value(Mode::kNone);
  while (ok && !open.empty()) {
    std::string_view key;
    const bool more = open.back() == '{' ? r.NextMember(key) : r.NextElement();
    if (!r.ok()) break;
    good = r.Offset();
    if (!more) {
      open.pop_back();
      continue;
    }
    const Mode mode = open.back() != '{'      ? Mode::kNone
                      : IsSecretValueKey(key) ? Mode::kWhole
                      : IsSecretKey(key)      ? Mode::kText
                                              : Mode::kNone;
    ok = value(mode);
  }
  out.complete = ok && r.ok() && open.empty() &&
                 body.find_first_not_of(" \t\r\n", good) == std::string_view::npos;
  out.consumed = out.complete ? body.size() : good;
  out.text.append(body.substr(copied, out.consumed - copied));
  return out;
}

// 29998976 as "29,998,976".
std::string GroupedDigits(size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Where a body begins as a JSON document would: '{' or '[' after white
// space (and a byte-order mark).
bool BeginsAsDocument(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
}

// Headers whose values are URLs, shown with their passwords hidden as the
// request's own URL is.
constexpr std::array<std::string_view, 2> kURLHeaders = {"Location", "Content-Location"};

bool IsURLHeader(std::string_view name) {
  for (std::string_view h : kURLHeaders) {
    if (curlhttp::EqualFold(h, name)) return true;
  }
  return false;
}

std::string HeaderValue(const curlhttp::Header& h, const std::string& name) {
  if (IsCredentialHeader(name)) return std::string(kOmitted);
  const bool url = IsURLHeader(name);
  std::string out;
  for (const std::string& v : h.Values(name)) {
    if (!out.empty()) out += ", ";
    out += url ? ShownURL(v) : v;
  }
  return out;
}

std::string Headers(const curlhttp::Header& h) {
  std::string out;
  for (const std::string& name : h.Names()) {
    out += text::Sprintf("%s: %s\n", name, HeaderValue(h, name));
  }
  return out;
}

errors::Status Print(const curlhttp::Request& req) {
  (void)terminal::Stderr().Printf("cURL Command: %s\n", CurlCommand(req));
  return {};
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  for (std::string_view h : kCredentialHeaders) {
    if (curlhttp::EqualFold(h, name)) return true;
  }
  return false;
}

std::span<const std::string_view> CredentialHeaders() { return kCredentialHeaders; }
std::span<const std::string_view> SecretBodyKeys() { return kSecretBodyKeys; }

std::string MaskSecrets(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::string(body);
  Masked m = Mask(body);
  if (m.complete) return std::move(m.text);
  // Not a document: text that does not even begin as one (an HTML error
  // page, a proxy's message) is shown as it is; a document broken part way
  // shows what came before the break.
  if (!BeginsAsDocument(body)) return std::string(body);
  return std::move(m.text) + std::string(kCutShort);
}

std::string ShownBody(std::string_view body) {
  Masked m = Mask(body);
  if (m.complete) return std::move(m.text);
  const bool document = BeginsAsDocument(body);
  if (document && body.size() <= kShownBodyBytes) {
    return text::EscapeNonGraphic(m.text) + std::string(kCutShort);
  }
  std::string_view shown;
  if (document) {
    // Masked from the first kShownBodyBytes alone: where the whole body
    // breaks off does not matter once most of it is left out.
    m = Mask(body.substr(0, kShownBodyBytes));
    shown = m.text;
  } else {
    size_t n = std::min(body.size(), kShownBodyBytes);
    // Not into the middle of a character: back to the start of the last
    // one that would be cut (at most three continuation bytes).
    for (size_t back = 0; n < body.size() && n > 0 && back < 3 &&
                          (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80;
         ++back) {
      --n;
    }
    shown = body.substr(0, n);
  }
  const size_t consumed = document ? m.consumed : shown.size();
  std::string out = text::EscapeNonGraphic(shown);
  if (consumed < body.size()) {
    out += text::Sprintf(std::string(kMoreBytes), GroupedDigits(body.size() - consumed));
  }
  return out;
}

std::string ShownURL(std::string_view url) { return urlparse::RedactUserInfo(url); }

std::string CurlCommand(const curlhttp::Request& req) {
  return text::Sprintf("curl -X %s '%s'", req.Method, ShownURL(req.URL)) + CurlArgs(req);
}

std::string CurlArgs(const curlhttp::Request& req) {
  std::string out;
  for (const std::string& name : req.Headers.Names()) {
    out += text::Sprintf(" -H '%s: %s'", name, HeaderValue(req.Headers, name));
  }
  if (req.Body && !req.Body->empty()) out += " -d " + text::Quote(MaskSecrets(*req.Body));
  return out;
}

errors::Status PrintHTTPCurl(const curlhttp::Request& req) { return Print(req); }
errors::Status PrintSanitizedHTTPCurl(const curlhttp::Request& req) { return Print(req); }

std::string DumpRequest(const curlhttp::Request& req) {
  std::string out =
      "==============================================================================\n";
  out += "~~~ REQUEST ~~~\n";
  out += text::Sprintf("%s  %s\n", req.Method, ShownURL(req.URL));
  out += "HEADERS:\n" + Headers(req.Headers);
  out += "BODY   :\n" + (req.Body ? MaskSecrets(*req.Body) : std::string("***** NO CONTENT *****"));
  out += "\n------------------------------------------------------------------------------\n";
  return out;
}

std::string DumpResponse(const curlhttp::Request& req, const curlhttp::Response& resp,
                         std::chrono::nanoseconds took) {
  std::string out = "~~~ RESPONSE ~~~\n";
  auto received = timestamp::Now().FormatRFC3339();
  out += text::Sprintf("STATUS       : %d\nPROTO        : %s\nRECEIVED AT  : %s\n", resp.StatusCode,
                       resp.Proto, received ? *received : std::string());
  out += text::Sprintf("REQUEST      : %s %s\n", req.Method, ShownURL(req.URL));
  out += "TIME DURATION: " + text::FormatDuration(took.count()) + "\n";
  out += "HEADERS      :\n" + Headers(resp.Headers);
  out += "BODY         :\n" + MaskSecrets(resp.Body);
  out += "\n==============================================================================\n";
  return out;
}

}  // namespace apiclient::utils
