#include "apiclient/auth.h"

#include <random>

#include "apiclient/codec.h"
#include "apiclient/operation.h"
#include "apiclient/utils/utils.h"
#include "curlhttp/client.h"
#include "jsonw/jsonw.h"
#include "rootcerts/rootcerts.h"
#include "text/fold.h"

namespace apiclient {
namespace {

constexpr std::chrono::seconds kRenewWindow{120};

std::chrono::nanoseconds RandomMargin() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(kRenewWindow).count() - 1);
  std::lock_guard lock(mu);
  return std::chrono::nanoseconds(d(rng));
}

}  // namespace

errors::Result<std::string> authTokenCache::GetToken(const ctx::Context& c) {
  std::lock_guard lock(mux_);
  const auto margin = RandomMargin();
  bool renew = !serviceToken_;
  if (!renew) {
    auto deadline = serviceToken_->GetExpiresAt().Add(-margin);
    renew = timestamp::Now().Sub(deadline) > std::chrono::nanoseconds::zero();
  }
  if (renew) {
    auto fresh = createServiceToken(c, config_);
    if (!fresh) return errors::Fail(fresh.error());
    serviceToken_ = std::move(*fresh);
  }
  return serviceToken_->GetBearerToken();
}

void authTokenCache::SetToken(std::string bearer_token, timestamp::Time expires_at,
                              std::string team_name) {
  std::lock_guard lock(mux_);
  AuthTokenResponse t;
  t.SetBearerToken(std::move(bearer_token));
  t.SetExpiresAt(expires_at);
  t.SetTeamName(std::move(team_name));
  serviceToken_ = std::move(t);
}

errors::Result<AuthTokenResponse> createServiceToken(const ctx::Context& c,
                                                     const configuration& cfg) {
  const std::string url =
      text::Sprintf("%s/v1/teams/%s/service_token", cfg.Host, detail::PathEscape(cfg.TeamName));
  curlhttp::ClientOptions opts;
  opts.RootCAs = rootcerts::TrustedRootsSource(false);
  auto client = curlhttp::NewClient(std::move(opts));
  if (!client) return errors::Fail(client.error());

  jsonw::Writer w;
  w.BeginObject();
  w.Key("key_id");
  w.String(cfg.APIKey);
  w.Key("key_secret");
  w.String(cfg.APISecret);
  w.EndObject();
  auto body = w.Finish();
  if (!body) return errors::Fail(body.error());

  curlhttp::Request req{"POST", url, {}, std::move(*body)};
  req.Headers.Set("User-Agent", cfg.UserAgent);
  req.Headers.Set("Accept", "application/json");
  req.Headers.Set("Content-Type", "application/json");
  auto [tc, cancel] = ctx::WithTimeout(c, kServiceTokenTimeout);
  auto resp = (*client)->RoundTrip(tc, req);
  cancel();
  if (!resp) return errors::Fail(resp.error());
  if (resp->StatusCode == 401) {
    return errors::Fail(errors::Errorf(
        "received a 401 from URL %s when requesting service token.  check credentials and try "
        "again",
        url));
  }
  if (resp->StatusCode != 200) {
    return errors::Fail(
        errors::Errorf("call to %s resulted in status of %d, expected a %d.\nResponse Body: %s",
                       url, resp->StatusCode, 200, utils::ShownBody(resp->Body)));
  }
  AuthTokenResponse token;
  if (detail::IsJSONContentType(resp->Headers.Get("Content-Type"))) {
    if (errors::Status st = Unmarshal(resp->Body, token); !st) return errors::Fail(st.error());
  }
  // Team names are Unicode text: "Équipe" matches "équipe".
  if (!text::EqualFold(token.GetTeamName(), cfg.TeamName)) {
    return errors::Fail(errors::Errorf(
        "service token team name does not match supplied team name, expected: %s, got: %s",
        cfg.TeamName, token.GetTeamName()));
  }
  return token;
}

namespace detail {

errors::Status Authorize(const ctx::Context& c, const configuration& cfg, authTokenCache& cache,
                         curlhttp::Request& req) {
  const std::string& mode = cfg.AuthorizationMode;
  if (mode == kAuthzNone) {
  } else if (mode == kAuthzAPIKey) {
    auto token = cache.GetToken(c);
    if (!token) return errors::Fail(token.error());
    req.Headers.Set("Authorization", "Bearer " + *token);
  } else if (mode == kAuthzHXVToken) {
    req.Headers.Set("X-HXV-Token", cfg.HXVToken);
    if (!cfg.WorkloadRole.empty()) req.Headers.Set("X-HXV-Workload-Role", cfg.WorkloadRole);
  } else if (mode == kAuthzBearerToken) {
    req.Headers.Set("Authorization", "Bearer " + cfg.BearerToken);
  } else if (mode == kAuthzOAuth2TokenSource) {
    if (!cfg.OAuth2TokenSource) return errors::Fail(ErrOauth2TokenSourceMissing());
    auto token = cfg.OAuth2TokenSource->Token(c);
    if (!token) return errors::Fail(token.error());
    req.Headers.Set("Authorization", token->TokenType + " " + token->AccessToken);
  } else {
    return errors::Fail(ErrAuthzModeInvalid());
  }
  if (cfg.UserAgentHook) req.Headers.Set("User-Agent", cfg.UserAgentHook());
  return {};
}

}  // namespace detail
}  // namespace apiclient
