#include "apiclient/utils/utils.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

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

bool IsSecretKey(std::string_view key) {
  for (std::string_view k : kSecretBodyKeys) {
    if (k == key) return true;
  }
  return false;
}

void Mask(nlohmann::ordered_json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const bool whole = std::find(kSecretValueKeys.begin(), kSecretValueKeys.end(), it.key()) !=
                         kSecretValueKeys.end();
      if (whole || (it.value().is_string() && IsSecretKey(it.key()))) {
        it.value() = std::string(kOmitted);
      } else {
        Mask(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) Mask(e);
  }
}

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
  if (body.empty()) return std::string(body);
  auto j = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::string(body);
  Mask(j);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
