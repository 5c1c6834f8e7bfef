// The EC2 instance metadata client: reads metadata paths with a session
// token when the service grants one and without one otherwise, tells
// whether the machine is an EC2 instance, and returns the instance identity
// document with its two signatures (kept for the process once read), the
// public address and the network interfaces. Cloud detection calls it.
//
// Everything works on one process-wide client and is safe from any thread.
// The service's address is AWS_METADATA_HOST (verbatim) when set and not
// empty, read once; else the link-local default. Each exchange is bounded
// by the metadata client's limits and by the caller's context.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "jsonw/jsonw.h"

namespace aws::metadata {

// The lifetime assumed for a token; the token is asked for with 5 s more.
inline constexpr std::chrono::seconds kTokenTTL{180};

inline constexpr std::string_view kIdentityDocumentPath =
    "/2014-11-05/dynamic/instance-identity/document";
inline constexpr std::string_view kIdentitySignaturePath =
    "/2014-11-05/dynamic/instance-identity/signature";
inline constexpr std::string_view kPKCS7SignaturePath =
    "/2014-11-05/dynamic/instance-identity/pkcs7";
inline constexpr std::string_view kPublicIPv4Path = "/2014-11-05/meta-data/public-ipv4";
inline constexpr std::string_view kMACsPath = "/2014-11-05/meta-data/network/interfaces/macs/";
inline constexpr std::string_view kInstanceIDPath = "latest/meta-data/instance-id";

// "bypass token": a token failure wrapping it means the read goes on
// without a token.
const errors::Error& ErrBypassTokenRetrieval();

// A path the service does not define (404).
struct NotDefinedError {
  std::string Path;
  std::string Error() const;  // "metadata: AWS metadata %q not defined"
};

// The decoded identity document and its bytes as read.
struct Identity {
  std::string InstanceID;
  std::string AccountID;
  std::string InstanceType;
  std::string AvailabilityZone;
  std::string Region;
  std::string Raw;
};

// One network interface.
struct Network {
  std::string MAC;
  std::string VPCId;                   // left out of the JSON when empty
  std::vector<std::string> Addresses;  // left out when empty

  jsonw::Value ToJSON() const;  // "mac", "vpc_id", "addresses"
};

// The body of path. Fails with NotDefinedError on 404, "status code %d
// trying to fetch %s" on another non-200 answer, or the exchange's error.
errors::Result<std::string> Get(const ctx::Context& c, std::string_view path);

// Whether the machine is an EC2 instance: a read of the instance id
// succeeded. Asked once per process; later calls return the kept answer.
// A read cut short by c's end is not kept.
bool OnAWS(const ctx::Context& c);

// The public IPv4 address, white space trimmed.
errors::Result<std::string> ExternalIP(const ctx::Context& c);

// The identity document (read until one read succeeds, then kept). Fails
// with the JSON decoder's error, also when the document could not be read.
errors::Result<Identity> IdentityDoc(const ctx::Context& c);

// The document's signatures as read, none when their read failed (which is
// not an error). Kept once read.
errors::Result<std::optional<std::string>> IdentitySignature(const ctx::Context& c);
errors::Result<std::optional<std::string>> PKCS7IdentitySignature(const ctx::Context& c);

// Every network interface in the service's order. Fails with the first
// interface whose addresses cannot be read; a missing VPC id is logged and
// left empty.
errors::Result<std::vector<Network>> Networks(const ctx::Context& c);

namespace detail {
// Forgets the token, its disabling, the cached values and the on-instance
// answer, and reads AWS_METADATA_HOST again. For tests.
void Reset();
}  // namespace detail

}  // namespace aws::metadata
