#include "internal/awssts/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/awssts/httpsyntax.h"
#include "ossl/ossl.h"
#include "text/fold.h"
#include "text/hex.h"
#include "text/strings.h"

namespace internal::awssts {

namespace {

// Headers that proxies and transports may change or that carry the
// signature itself; signing them would break the signature in transit.
bool Unsigned(std::string_view lower) {
  return lower == "authorization" || lower == "user-agent" || lower == "x-amzn-trace-id" ||
         lower == "expect";
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Leading and trailing spaces dropped, inner runs of spaces made one.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char ch : text::TrimSpace(v)) {
    if (ch == ' ' || ch == '\t') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

std::string CanonicalQuery(std::string_view query) {
  if (query.empty()) return "";
  std::vector<std::string> pairs;
  size_t start = 0;
  for (;;) {
    const size_t at = query.find('&', start);
    auto piece = query.substr(start, at == std::string_view::npos ? at : at - start);
    if (!piece.empty()) {
      std::string p(piece);
      if (p.find('=') == std::string::npos) p += '=';
      pairs.push_back(std::move(p));
    }
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    out += pairs[i];
  }
  return out;
}

}  // namespace

namespace detail {
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  const std::string k_date = Hmac("AWS4" + std::string(secret), date);
  const std::string k_region = Hmac(k_date, region);
  const std::string k_service = Hmac(k_region, service);
  return Hmac(k_service, "aws4_request");
}
}  // namespace detail

errors::Status SignV4(SigningRequest& req, const SigningKeys& keys, std::string_view service,
                      std::string_view region, std::chrono::sys_seconds at) {
  if (keys.AccessKeyID.empty() || keys.SecretAccessKey.empty()) {
    return errors::Fail(errors::New("missing access key id or secret access key"));
  }
  if (req.Host.empty()) return errors::Fail(errors::New("missing host"));

  const std::string amz_date = FormatAmzDate(at);
  const std::string date = amz_date.substr(0, 8);
  HeaderSet headers = req.Headers;
  headers["X-Amz-Date"] = {amz_date};
  if (!keys.SessionToken.empty()) headers["X-Amz-Security-Token"] = {keys.SessionToken};

  // Lower-case name -> canonical value list, sorted by name.
  std::map<std::string, std::string> signed_values;
  for (const auto& [name, values] : headers) {
    const std::string lower = text::ToLower(name);
    if (Unsigned(lower) || lower == "host" || lower == "content-length") continue;
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) joined += ',';
      joined += CanonicalValue(values[i]);
    }
    auto& slot = signed_values[lower];
    slot = slot.empty() ? joined : slot + "," + joined;
  }
  signed_values["host"] = CanonicalValue(req.Host);
  if (req.ContentLength && *req.ContentLength > 0) {
    signed_values["content-length"] = std::to_string(*req.ContentLength);
  }

  std::string canonical_headers, signed_names;
  for (const auto& [name, value] : signed_values) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_names.empty()) signed_names += ';';
    signed_names += name;
  }
  const std::string canonical_request = req.Method + "\n" + req.Path + "\n" +
                                        CanonicalQuery(req.Query) + "\n" + canonical_headers +
                                        "\n" + signed_names + "\n" + req.PayloadHash;
  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign = std::string(kAuthScheme) + "\n" + amz_date + "\n" + scope + "\n" +
                              ossl::Sha256Hex(canonical_request);
  const std::string signature = text::HexEncode(
      Hmac(detail::SigningKey(keys.SecretAccessKey, date, region, service), to_sign));

  headers["Authorization"] = {std::string(kAuthScheme) + " Credential=" + keys.AccessKeyID + "/" +
                              scope + ", SignedHeaders=" + signed_names +
                              ", Signature=" + signature};
  req.Headers = std::move(headers);
  return {};
}

}  // namespace internal::awssts
