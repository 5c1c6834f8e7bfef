// Login, token, unenrolment, Kubernetes and device-facts calls of the
// account and team clients.
#include <chrono>

#include "apiclient/operation.h"
#include "client/sdk/calls.h"
#include "client/sdk/enroll.h"
#include "client/sdk/hostcheck.h"
#include "client/sdk/tokens.h"
#include "local/state/state.h"

namespace client::sdk {

namespace detail {

errors::Result<Request> RawRequest(const remoteClient& rc, const ctx::Context& c,
                                   std::string_view method, std::string_view url,
                                   std::string_view json) {
  std::string body = "null";  // no facts at all, as an empty raw value is sent
  if (!json.empty()) {
    jsonw::Writer w;
    w.Raw(json);
    auto encoded = w.Finish();
    if (!encoded) return errors::Fail(encoded.error());
    body = std::move(*encoded);
  }
  return newRemoteJSONRequest(c, rc, method, url, EncodedJSON{std::move(body)});
}

errors::Result<TokenResponse> WaitForClientLogin(const remoteClient& rc, const ctx::Context& c,
                                                 const ClientLogin& login, const PollWait& wait) {
  // One record, starting from the login itself: a field an answer leaves
  // out keeps what the login or an earlier answer said.
  ClientLogin kept = login;
  const std::string path = "/client_logins/" + apiclient::detail::PathEscape(login.ID);
  while (true) {
    auto req = rc.relativeRequest(c, "GET", path, std::nullopt);
    if (!req) return errors::Fail(req.error());
    auto into = Into(kept);
    if (auto st = rc.executeRequestWithContext(c, *req, &into); !st) {
      return errors::Fail(st.error());
    }
    if (kept.Approved) break;
    if (auto st = wait(c, kClientLoginPollInterval); !st) return errors::Fail(st.error());
  }
  if (auto st = checkHostMatchesURL(rc, "token", kept.TokenURL); !st) {
    return errors::Fail(st.error());
  }
  auto req = RecordRequest(rc, c, "POST", kept.TokenURL, TokenRequestBody{});
  if (!req) return errors::Fail(req.error());
  TokenResponse token;
  auto into = Into(token);
  if (auto st = rc.executeRequestWithContext(c, *req, &into); !st) {
    return errors::Fail(st.error());
  }
  token.UserName = kept.UserName;
  return token;
}

}  // namespace detail

using detail::Into;
using detail::RawRequest;
using detail::RecordRequest;

errors::Result<sdk::ClientLogin> remoteClient::ClientLogin(const ctx::Context& c,
                                                           std::string_view facts) const {
  auto req = RawRequest(*this, c, "POST", url + "/client_logins", facts);
  if (!req) return errors::Fail(req.error());
  sdk::ClientLogin login;
  auto into = Into(login);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  return login;
}

errors::Result<TokenResponse> remoteClient::WaitForClientLogin(
    const ctx::Context& c, const sdk::ClientLogin& login) const {
  return detail::WaitForClientLogin(*this, c, login, detail::RealPollWait);
}

errors::Result<std::string> remoteClient::RefreshClientToken(
    const ctx::Context& c, const RefreshClientTokenOptions& opts) const {
  auto req = RawRequest(*this, c, "POST", url + "/refresh_client_token", opts.Info.Text);
  if (!req) return errors::Fail(req.error());
  BearerTokenResp resp;
  auto into = Into(resp);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  return resp.BearerToken;
}

errors::Result<std::shared_ptr<local::state::TeamState>>
remoteClient::RefreshClientTokenOnUserBinding(
    const ctx::Context& c, const RefreshClientTokenOptions& opts, const TokenResponse& login,
    std::shared_ptr<local::state::TeamState> account) const {
  if (!account) return errors::Fail(errors::New("no account to bind the login to"));
  if (auto st = account->SetClientToken(c, login.BearerToken); !st) {
    return errors::Fail(st.error());
  }
  account->ClientTokenExpires =
      login.Expires.IsZero() ? timestamp::Now().Add(kClientTokenLifetime) : login.Expires;
  if (!login.UserName.empty()) {
    // A user's first login on this device also renews the device token,
    // which until now belonged to no user.
    if (account->User.empty()) {
      auto token = RefreshClientToken(c, opts);
      if (!token) return errors::Fail(token.error());
      if (auto st = account->SetToken(c, *token); !st) return errors::Fail(st.error());
      account->TokenRefreshAfter = timestamp::Now().UTC().Add(kDeviceTokenRefreshInterval);
    }
    account->User = login.UserName;
  }
  return account;
}

errors::Result<BearerTokenResp> remoteClient::EnrollDeviceWithToken(
    const ctx::Context& c, const EnrollDeviceTokenOptions& opts) const {
  auto target = detail::EnrollmentURL(url, "/unbound_client_enrollment");
  if (!target) return errors::Fail(target.error());
  auto req = RecordRequest(*this, c, "POST", *target, opts);
  if (!req) return errors::Fail(req.error());
  BearerTokenResp resp;
  auto into = Into(resp);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  return resp;
}

errors::Result<sdk::ForwardTrustToken> remoteClient::ForwardTrustToken(
    const ctx::Context& c, const ForwardTrustTokenBody& body) const {
  auto req = RecordRequest(*this, c, "POST", url + "/client_trust_forward_token", body);
  if (!req) return errors::Fail(req.error());
  sdk::ForwardTrustToken token;
  auto into = Into(token);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  if (token.ExpiresAt.IsZero()) {
    token.ExpiresAt = timestamp::Now().Add(kForwardTrustTokenLifetime);
  }
  return token;
}

errors::Result<sdk::TokenInfo> remoteClient::TokenInfo(const ctx::Context& c) const {
  auto req = relativeRequest(c, "GET", "/info", std::nullopt);
  if (!req) return errors::Fail(req.error());
  sdk::TokenInfo info;
  auto into = Into(info);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  return info;
}

errors::Status remoteClient::UnenrollClient(const ctx::Context& c) const {
  auto req = relativeTeamRequest(c, "POST", "/client_unenroll", std::nullopt);
  if (!req) return errors::Fail(req.error());
  return executeRequestWithContext(c, *req, nullptr);
}

errors::Result<std::vector<KubernetesCluster>> remoteClient::ListKubernetesClusters(
    const ctx::Context& c) const {
  auto req = relativeTeamRequest(c, "GET", "/kubernetes/clusters", std::nullopt);
  if (!req) return errors::Fail(req.error());
  std::vector<KubernetesCluster> clusters;
  auto into = detail::IntoList(clusters);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  return clusters;
}

errors::Result<KubernetesCredentialResponse> remoteClient::CreateKubernetesCredentials(
    const ctx::Context& c, std::string_view clusterID) const {
  // One segment whatever the id holds, so that it cannot name another path.
  auto req = relativeTeamRequest(
      c, "POST",
      "/kubernetes/clusters/" + apiclient::detail::PathEscape(clusterID) + "/credentials",
      std::nullopt);
  if (!req) return errors::Fail(req.error());
  KubernetesCredentialResponse resp;
  auto into = Into(resp);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  return resp;
}

errors::Result<std::chrono::seconds> remoteClient::SubmitDeviceInfo(
    const ctx::Context& c, const DeviceInfoOptions& opts) const {
  auto req = RawRequest(*this, c, "POST", url + "/device_info", opts.Info.Text);
  if (!req) return errors::Fail(req.error());
  // Sent once: a report that is rate limited simply waits for the next one.
  DoResult d = do_(c, *req, nullptr);
  if (d.Err) return errors::Fail(d.Err);
  return convertToDuration(d.Response->Headers.Get(kDeviceInfoSyncNextHeader));
}

errors::Result<ServiceAuthToken> remoteClient::ServiceAuth(const ctx::Context& c,
                                                           const ServiceAuthBody& body) const {
  auto req = RecordRequest(*this, c, "POST", url + "/service_auth", body);
  if (!req) return errors::Fail(req.error());
  ServiceAuthToken token;
  auto into = Into(token);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  return token;
}

}  // namespace client::sdk
