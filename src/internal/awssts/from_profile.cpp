/*
 * Turns the environment's AWS settings into a signed caller-identity request: load the
 * configuration, retrieve credentials, settle the region, resolve the endpoint, sign, and hand the
 * result to NewSignedRequest. The region is settled after the provider is known, because the
 * metadata service is asked for it only when the credentials come from there. The public function
 * adds the current time, cut to whole seconds.
 */
#include "internal/awssts/from_profile.h"

#include "internal/awssts/credentials.h"
#include "internal/awssts/endpoint.h"
#include "internal/awssts/sigv4.h"
#include "ossl/ossl.h"

namespace internal::awssts {

namespace {
constexpr std::string_view kDefaultRegion = "aws-global";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded; charset=utf-8";
}  // namespace

namespace detail {

errors::Result<std::shared_ptr<const SignedRequest>> NewSignedRequestFromProfileAt(
    const ctx::Context& c, std::string_view profile, std::chrono::sys_seconds at) {
  auto cfg = LoadAWSConfig(profile, kDefaultRegion);
  if (!cfg) {
    return errors::Fail(
        errors::Errorf("%w: loading aws config: %v", ErrNoCredentials(), cfg.error()));
  }
  auto provider = NewCredentialChain(*cfg);
  if (!provider)
    return errors::Fail(errors::Errorf("%w: no credentials found", ErrNoCredentials()));
  auto creds = provider->Retrieve(c);
  if (!creds) return errors::Fail(errors::Errorf("%w: %v", ErrNoCredentials(), creds.error()));

  // A region named in the configuration wins. aws-global counts as unnamed, since it is the
  // default given to LoadAWSConfig.
  if ((cfg->Region.empty() || cfg->Region == kDefaultRegion) && fromIMDS(*provider)) {
    auto region = IMDSRegion(c);
    if (!region) {
      return errors::Fail(
          errors::Errorf("%w: getting region from EC2 IMDS: %w", ErrInternal(), region.error()));
    }
    if (!region->empty()) cfg->Region = *region;
  }
  auto ep = stsEndpointFromCfg(c, *cfg);
  if (!ep) return errors::Fail(ep.error());

  SigningRequest req;
  req.Method = "POST";
  req.Host = ep->Host;
  req.Headers["Content-Type"] = {std::string(kFormContentType)};
  // Length and hash must describe the very bytes passed to NewSignedRequest below, or the
  // signature would not fit the body.
  req.ContentLength = kGetCallerIdentityBody.size();
  req.PayloadHash = ossl::Sha256Hex(kGetCallerIdentityBody);
  if (auto st = SignV4(req, creds->Keys, "sts", ep->SigningRegion, at); !st) {
    return errors::Fail(
        errors::Errorf("%w: signing sts request: %v", ErrMalformedRequest(), st.error()));
  }
  // Copied after signing, so that what SignV4 puts in req.Headers goes along.
  HeaderSet headers = req.Headers;
  headers["Host"] = {ep->Host};
  return NewSignedRequest("POST", headers, kGetCallerIdentityBody);
}

}  // namespace detail

errors::Result<std::shared_ptr<const SignedRequest>> NewSignedRequestFromProfile(
    const ctx::Context& c, std::string_view profile) {
  return detail::NewSignedRequestFromProfileAt(
      c, profile, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace internal::awssts
