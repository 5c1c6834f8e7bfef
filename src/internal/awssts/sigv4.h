// AWS Signature Version 4 over OpenSSL: signs a request for any service,
// region and time with an access key, adding X-Amz-Date,
// X-Amz-Security-Token (with a session token) and Authorization to its
// header set. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "internal/awssts/signed_request.h"

namespace internal::awssts {

struct SigningKeys {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // "" for long-term keys
};

struct SigningRequest {
  std::string Method;
  std::string Host;        // signed as "host"; not added to Headers
  std::string Path = "/";  // already escaped
  std::string Query;       // raw "a=1&b=2", sorted when signed
  HeaderSet Headers;       // every header here is signed (bar the unsigned kinds)
  // Signed as "content-length" when set and not zero; never added to Headers,
  // since the transport writes the length itself.
  std::optional<size_t> ContentLength;
  std::string PayloadHash;  // lower-case hex SHA-256 of the body
};

// Signs req in place. Fails, changing nothing, when the access key id, the
// secret or the host is empty.
errors::Status SignV4(SigningRequest& req, const SigningKeys& keys, std::string_view service,
                      std::string_view region, std::chrono::sys_seconds at);

namespace detail {
// The derived signing key of a secret, date (YYYYMMDD), region and service,
// as raw bytes.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);
}  // namespace detail

}  // namespace internal::awssts
