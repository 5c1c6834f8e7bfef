#include "client/sdk/resolve.h"

#include "apiclient/gen/servers_api.h"
#include "apiclient/gen/services_apiclient.h"
#include "client/sdk/client.h"
#include "client/sdk/jsonrecord.h"
#include "client/sdk/operation_span.h"
#include "client/sdk/ratelimit.h"
#include "client/sdk/request.h"

namespace client::sdk {

namespace {
// The generated operation's path, named in rate-limit warnings.
constexpr std::string_view kResolvePath = "/v1/resolve";

constexpr apiclient::FieldDesc kServerResolutionResultFields[] = {
    Field<&ServerResolutionResult::Name>("name"),
    Field<&ServerResolutionResult::Servers>("servers"),
    OmitEmpty<&ServerResolutionResult::UserAccessMethods>("user_access_methods"),
};

// Whether the generated operation's failed answer is a rate limit to wait
// out: its body is the service's error object of type "too_many_requests".
bool RetryableRateLimitAnswer(const curlhttp::Response* resp) {
  if (resp == nullptr || (resp->StatusCode >= 200 && resp->StatusCode < 300)) return false;
  auto decoded = DecodeRemoteError(resp->Body);
  return decoded && isRetryableRateLimitError(resp, errors::Make(*decoded));
}
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(ServerResolutionResult, kServerResolutionResultFields)

ServerResolutionResult NewServerResolutionResult(
    std::string name, const std::vector<apiclient::Server>& servers,
    const std::vector<apiclient::UserAccessMethod>& methods) {
  ServerResolutionResult out;
  out.Name = std::move(name);
  out.Servers.reserve(servers.size());
  for (const auto& s : servers) out.Servers.push_back(NewServerFromZDQServer(s));
  out.UserAccessMethods.reserve(methods.size());
  for (const auto& m : methods) out.UserAccessMethods.push_back(NewUserAccessMethodFromZDQ(m));
  return out;
}

errors::Result<ResolveResults> remoteClient::Resolve(const ctx::Context& c,
                                                     const std::vector<std::string>& names,
                                                     bool include_user_access_methods,
                                                     const ResolveOptions& opts) const {
  using Out = errors::Result<ResolveResults>;
  detail::OperationSpan span(c, "Resolve");
  auto api = zdqClientFactory(span.Context());
  if (!api) {
    span.Fail(api.error());
    return Out(errors::Fail(api.error()));
  }
  auto body = apiclient::NewResolveResourceNamesRequest(names);
  body.SetClientFeatures(AllClientFeatures(span.Context()));
  body.SetIncludeUserAccessMethods(include_user_access_methods);
  // Always sent: null tells the service that no filter applies. The
  // privileged-methods flag and the credential type are never sent.
  body.SetUserAccessMethodFilters(NewUserAccessMethodFiltersFromMap(names, opts.GetUAMFilters()));
  // Resolution waits out the service's rate limits under the caller's
  // back-off policy, as connection information does; the generated
  // operation's own few retries alone give up within seconds.
  apiclient::OpResult<apiclient::ResolveResourceNamesResponse> res;
  std::string_view base = url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  bool limited_before = false;
  auto st = RetryRateLimited(span.Context(), std::string(base) + std::string(kResolvePath), [&] {
    res = (*api)
              ->ServersAPI.ResolveResource(span.Context())
              .ResolveResourceNamesRequest(body)
              .Execute();
    const bool limited = RetryableRateLimitAnswer(res.Response.get());
    // The generated client wraps the deadline's error; a deadline that ends
    // a try sent after a rate limit is the end of the waiting, as it is for
    // hand-built requests.
    if (res.Err && limited_before && span.Context().Err() == ctx::DeadlineExceeded()) {
      return RateLimitedTry{ctx::DeadlineExceeded(), nullptr, false};
    }
    limited_before = limited_before || limited;
    return RateLimitedTry{res.Err, res.Response.get(), limited};
  });
  if (!st) {
    span.Fail(st.error());
    return Out(errors::Fail(st.error()));
  }
  ResolveResults out;
  const CacheLifetime life =
      res.Response ? parseCacheControl(res.Response->Headers) : parseCacheControl({});
  out.Cacheable = life.Cacheable;
  out.MaxCacheTimeSeconds = life.Seconds;
  for (const auto& r : res.Result.GetResults()) {
    out.Results.push_back(
        NewServerResolutionResult(r.Name, r.GetServers(), r.GetUserAccessMethods()));
  }
  return out;
}

}  // namespace client::sdk
