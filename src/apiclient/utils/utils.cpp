#include "apiclient/utils/utils.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "text/text.h"
#include "timestamp/timestamp.h"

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

std::string Quoted(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes a JSON document back compactly as its tokens are read, secrets
// replaced, so that a document cut short (or broken part way) is masked up
// to where it stops and nothing after that is shown. The parser reading it
// keeps its own stack, so deep nesting takes no stack here either.
class MaskingWriter final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Scalar("null", false); }
  bool boolean(bool v) override { return Scalar(v ? "true" : "false", false); }
  bool number_integer(number_integer_t v) override { return Scalar(std::to_string(v), false); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(std::to_string(v), false); }
  bool number_float(number_float_t, const string_t& text) override { return Scalar(text, false); }
  bool string(string_t& v) override { return Scalar(Quoted(v), true); }
  bool binary(binary_t&) override { return Scalar("null", false); }
  bool start_object(std::size_t) override { return Open('{', true); }
  bool start_array(std::size_t) override { return Open('[', false); }
  bool end_object() override { return Close('}'); }
  bool end_array() override { return Close(']'); }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    Frame& f = frames_.back();
    if (!f.first) out_ += ',';
    f.first = false;
    out_ += Quoted(k) + ':';
    mode_ = IsSecretValueKey(k) ? Mode::kWhole : IsSecretKey(k) ? Mode::kText : Mode::kNone;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::string Take() { return std::move(out_); }

 private:
  enum class Mode { kNone, kText, kWhole };
  struct Frame {
    bool object = false;
    bool first = true;
  };

  // The separator before a value in an array, and the mode the value's key
  // set (none in an array).
  Mode Begin() {
    if (!frames_.empty() && !frames_.back().object) {
      if (!frames_.back().first) out_ += ',';
      frames_.back().first = false;
    }
    return std::exchange(mode_, Mode::kNone);
  }

  bool Scalar(const std::string& text, bool is_text) {
    if (skip_ > 0) return true;
    const Mode m = Begin();
    out_ += (m == Mode::kWhole || (m == Mode::kText && is_text)) ? kMasked : text;
    return true;
  }

  bool Open(char bracket, bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (Begin() == Mode::kWhole) {
      out_ += kMasked;
      skip_ = 1;
      return true;
    }
    out_ += bracket;
    frames_.push_back({object});
    return true;
  }

  bool Close(char bracket) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    out_ += bracket;
    frames_.pop_back();
    return true;
  }

  static constexpr std::string_view kMasked = "\"OMITTED\"";
  std::string out_;
  std::vector<Frame> frames_;
  Mode mode_ = Mode::kNone;
  size_t skip_ = 0;  // depth inside a value masked whole
};

std::string HeaderValue(const curlhttp::Header& h, const std::string& name) {
  if (IsCredentialHeader(name)) return std::string(kOmitted);
  std::string out;
  for (const std::string& v : h.Values(name)) {
    if (!out.empty()) out += ", ";
    out += v;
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
  std::string line = "cURL Command: " + CurlCommand(req) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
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
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::string(body);
  MaskingWriter w;
  if (nlohmann::json::sax_parse(body, &w)) return w.Take();
  // Not a document: text that does not even begin as one (an HTML error
  // page, a proxy's message) is shown as it is; a document broken part way
  // shows what came before the break.
  if (body[first] != '{' && body[first] != '[') return std::string(body);
  return w.Take() + std::string(kCutShort);
}

std::string CurlCommand(const curlhttp::Request& req) {
  return text::Sprintf("curl -X %s '%s'", req.Method, req.URL) + CurlArgs(req);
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
  out += text::Sprintf("%s  %s\n", req.Method, req.URL);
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
  out += text::Sprintf("REQUEST      : %s %s\n", req.Method, req.URL);
  out += "TIME DURATION: " + text::FormatDuration(took.count()) + "\n";
  out += "HEADERS      :\n" + Headers(resp.Headers);
  out += "BODY         :\n" + MaskSecrets(resp.Body);
  out += "\n==============================================================================\n";
  return out;
}

}  // namespace apiclient::utils
