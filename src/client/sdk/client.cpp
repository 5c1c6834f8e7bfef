#include "client/sdk/client.h"

#include <mutex>

#include "apiclient/codec.h"
#include "crypto/crypto.h"
#include "jose/jose.h"
#include "logfields/logfields.h"
#include "rootcerts/rootcerts.h"
#include "slog/slog.h"
#include "utils/url.h"
#include "vdk/config/config.h"
#include "version/version.h"

namespace client::sdk {
namespace {

class staticTokenSource final : public apiclient::TokenSource {
 public:
  explicit staticTokenSource(std::string token) : token_(std::move(token)) {}
  errors::Result<apiclient::OAuth2Token> Token(const ctx::Context&) override {
    return apiclient::OAuth2Token{"Bearer", token_};
  }

 private:
  std::string token_;
};

void setOperatingSystem(client::useragent::Builder* b) {
  if (b == nullptr) return;
  b->SetAttribute(std::string(client::useragent::kKeyPlatform),
                  detail::PlatformInitials(detail::BuildOS(), detail::BuildArch()));
}

// The record every constructor starts from.
errors::Result<std::shared_ptr<remoteClient>> NewRecord(std::string_view base_url,
                                                        const Options& opts) {
  // Hand-built paths are appended to the base: it carries no "/" at its
  // end nor any run of them, however the URL was written.
  auto u = utils::CreateSafeBaseURL(base_url);
  if (!u) {
    return errors::Fail(errors::Errorf("remote client creation with invalid URL: %w", u.error()));
  }
  auto rc = std::make_shared<remoteClient>();
  rc->clientFactory = NewHTTPClientFactory(opts);
  rc->url = u->String();
  rc->opts = opts;
  return rc;
}

void SetZDQClientFactory(remoteClient& rc) {
  std::vector<apiclient::ConfigOption> extra;
  if (!rc.teamName.empty()) extra.push_back(apiclient::WithTeam(rc.teamName));
  if (rc.tokenSource) extra.push_back(apiclient::WithOAuth2TokenSource(rc.tokenSource));
  if (!rc.hxvToken.empty()) {
    extra.push_back(apiclient::WithNoAuthorization());
    extra.push_back(apiclient::WithHXVToken(rc.hxvToken));
    auto ua = std::make_shared<userAgentRoundTripper>(rc.opts.BaseTransport, rc.opts);
    extra.push_back(apiclient::WithRoundTripper(
        std::make_shared<tokenExchangerRoundTripper>(std::move(ua), rc.opts)));
  }
  if (!rc.workloadRole.empty()) extra.push_back(apiclient::WithWorkloadRole(rc.workloadRole));
  rc.zdqClientFactory = NewZDQClientFactory(rc.url, std::move(extra), rc.opts);
}

const std::vector<std::string>& ReleasedFeatures() {
  static const std::vector<std::string> names = {
      "ad-joined",
      "zdq-coarse-grain-access",
      "gateway-brokered-rdp",
      "gateways",
      "on-demand-users",
      "zdq-mfa",
      "zdq-password-accounts",
      "zdq-password-gateway",
      "user-access-methods",
      "zdq-secrets",
      "zdq-secrets-mfa",
      "zdq-checkout",
      "zdq-fine-grained-access",
      "zdq-ad-click-to-connect",
      "zdq-ad-ssh-click-to-connect",
      "zdq-active-directory-rdp-coarse-grained-permissions",
  };
  return names;
}

}  // namespace

errors::Result<apiclient::OAuth2Token> remoteClient::Token(const ctx::Context& c) const {
  if (!tokenSource) return errors::Fail(errors::New("the client has no token source"));
  return tokenSource->Token(c);
}

Options NewOptions(client::useragent::Builder* builder, const vdk::config::Config& cfg) {
  Options o;
  o.UserAgentBuilder = builder;
  o.TLSUseBundledCAs = cfg.Network.TLSUseBundledCAs.IsSet() ? cfg.Network.TLSUseBundledCAs.Value()
                                                            : vdk::config::kDefaultTLSUseBundledCAs;
  o.ForwardProxy = cfg.Network.ForwardProxy.Value();
  o.ClientTimeout = std::chrono::seconds(cfg.Client.TimeoutSeconds.Value());
  // The platform's default transport trusts the system's roots, read
  // through rootcerts so that SSL_CERT_FILE counts as for other programs,
  // and chooses its proxy as the factories' clients do: the requests it
  // carries (the workload token's) are the service's too.
  httpfactory::Options proxy;
  proxy.ForwardProxy = o.ForwardProxy;
  curlhttp::ClientOptions base = httpfactory::ProxyOptions(proxy);
  base.RootCAs = rootcerts::TrustedRootsSource(false);
  if (auto t = curlhttp::NewClient(std::move(base))) o.BaseTransport = *t;
  return o;
}

std::shared_ptr<apiclient::TokenSource> NewStaticTokenSource(std::string token) {
  return std::make_shared<staticTokenSource>(std::move(token));
}

TeamClientOption WithTokenSource(std::shared_ptr<apiclient::TokenSource> source) {
  return [source](remoteClient& rc) { rc.tokenSource = source; };
}
TeamClientOption WithHXVToken(std::string token) {
  return [token](remoteClient& rc) { rc.hxvToken = token; };
}
TeamClientOption WithWorkloadRole(std::string role) {
  return [role](remoteClient& rc) { rc.workloadRole = role; };
}

errors::Result<std::shared_ptr<CompositeClient>> New(std::shared_ptr<apiclient::TokenSource> source,
                                                     std::string_view base_url,
                                                     const Options& opts) {
  auto rc = NewRecord(base_url, opts);
  if (!rc) return errors::Fail(rc.error());
  (*rc)->tokenSource = std::move(source);
  SetZDQClientFactory(**rc);
  return *rc;
}

errors::Result<std::shared_ptr<DeviceEnrollmentClient>> NewClientEnrollmentClient(
    std::string_view base_url, const Options& opts) {
  auto rc = NewRecord(base_url, opts);
  if (!rc) return errors::Fail(rc.error());
  SetZDQClientFactory(**rc);
  return *rc;
}

errors::Result<std::shared_ptr<TeamClient>> NewTeamClient(
    std::string_view team, std::string_view base_url,
    const std::vector<TeamClientOption>& team_options, const Options& opts) {
  auto made = NewRecord(base_url, opts);
  if (!made) return errors::Fail(made.error());
  std::shared_ptr<remoteClient> rc = *made;
  for (const TeamClientOption& o : team_options) o(*rc);
  rc->teamName = std::string(team);
  SetZDQClientFactory(*rc);
  rc->teamKey = std::make_shared<TeamKey>();
  return rc;
}

errors::Result<std::string> TeamClientID(std::string_view team, std::string_view base_url) {
  // The base as NewRecord makes it, so this is the client's own ID.
  auto u = utils::CreateSafeBaseURL(base_url);
  if (!u) {
    return errors::Fail(errors::Errorf("remote client creation with invalid URL: %w", u.error()));
  }
  return detail::TeamID(u->String(), team);
}

errors::Result<std::shared_ptr<const TeamKey::Pair>> TeamKey::Get() {
  std::lock_guard lock(mu_);
  if (pair_) return pair_;
  auto key = crypto::GenerateRSAKeyPair(kTeamKeyBits);
  if (!key) return errors::Fail(key.error());
  auto jwk = jose::MarshalRSAPublicJWK(*key, kTeamKeyAlg);
  if (!jwk) {
    slog::Default().Warn("unable to marshal JSONWebKey into byte slice",
                         logfields::Error(jwk.error()));
    return errors::Fail(jwk.error());
  }
  apiclient::RawJSONWebKey raw;
  if (auto st = apiclient::Unmarshal(*jwk, raw); !st) {
    slog::Default().Warn("unable to unmarshal byte slice into RawJSONWebKey",
                         slog::String("data", *jwk), logfields::Error(st.error()));
    return errors::Fail(st.error());
  }
  pair_ = std::make_shared<const Pair>(Pair{*key, std::move(raw)});
  return pair_;
}

errors::Result<std::shared_ptr<CompositeClient>> DefaultClientFactory::NewCompositeClient(
    std::shared_ptr<apiclient::TokenSource> source, std::string_view base_url,
    const Options& opts) const {
  auto rc = NewRecord(base_url, opts);
  if (!rc) return errors::Fail(rc.error());
  (*rc)->tokenSource = std::move(source);
  SetZDQClientFactory(**rc);
  if (httpClientFactory) (*rc)->clientFactory = httpClientFactory;
  return *rc;
}

httpfactory::Factory NewHTTPClientFactory(const Options& opts) {
  httpfactory::Options fo;
  fo.TLSInsecureSkipVerify = opts.TLSInsecureSkipVerify;
  fo.TLSUseBundledCAs = opts.TLSUseBundledCAs;
  fo.ForwardProxy = opts.ForwardProxy;
  httpfactory::Factory shared = httpfactory::New(std::move(fo));
  setOperatingSystem(opts.UserAgentBuilder);
  // A fresh layer over the shared client each time: the shared client is
  // never changed, so a request gets exactly one User-Agent.
  return [shared, opts]() -> std::shared_ptr<curlhttp::Transport> {
    return std::make_shared<userAgentRoundTripper>(shared(), opts);
  };
}

ZDQClientFactory NewZDQClientFactory(std::string base_url,
                                     std::vector<apiclient::ConfigOption> extra, Options opts) {
  return [base_url = std::move(base_url), extra = std::move(extra), opts = std::move(opts)](
             const ctx::Context& c) -> errors::Result<std::shared_ptr<apiclient::APIClient>> {
    setOperatingSystem(opts.UserAgentBuilder);
    auto u = utils::CreateSafeURL(base_url);
    if (!u) {
      return errors::Fail(errors::Errorf("failed to parse current URL %s: %w",
                                         logfields::RedactURL(base_url), u.error()));
    }
    // Generated operation paths carry "/v1" themselves.
    std::string host = u->Scheme + "://" + u->Host;
    const bool debug = DebugHTTPRequests();
    std::vector<apiclient::ConfigOption> o = {
        apiclient::WithHost(host),
        apiclient::WithTrustedDomainOverride(u->Hostname()),
    };
    if (opts.UserAgentBuilder != nullptr) {
      auto* b = opts.UserAgentBuilder;
      o.push_back(apiclient::WithUserAgentHook([b] { return b->Build(); }));
    }
    o.push_back(apiclient::WithTLSInsecureSkipVerify(opts.TLSInsecureSkipVerify));
    o.push_back(apiclient::WithEnableHTTPTrace(debug));
    o.push_back(apiclient::WithEnablePrintCurl(debug));
    o.push_back(apiclient::WithPrintCurlSanitization(CurlSanitization(version::BuildProfile())));
    o.push_back(apiclient::WithClientFeatures(AllClientFeatures(c)));
    o.insert(o.end(), extra.begin(), extra.end());
    // The system's roots are read through rootcerts, as by the hand-built
    // requests, so SSL_CERT_FILE is honoured here too; libcurl's own default
    // path would ignore it.
    // Read now to decide, as every request reads them again; parsed only
    // when a connection needs them.
    auto roots = rootcerts::TrustedRootsText(opts.TLSUseBundledCAs);
    if (!roots && opts.TLSUseBundledCAs) {
      // The cause stays reachable; the text is the fixed one.
      return errors::Fail(errors::Wrap("failed to load system cert pool", {roots.error()}));
    }
    if (roots) {
      o.push_back(apiclient::WithTLSRootCAs(rootcerts::TrustedRootsSource(opts.TLSUseBundledCAs)));
    }
    if (!opts.ForwardProxy.empty()) o.push_back(apiclient::WithProxyURL(opts.ForwardProxy));
    return apiclient::NewAPIClient(o);
  };
}

const std::vector<std::string>& AllClientFeatures(const ctx::Context&) {
  // No beta features today; the first caller's context would decide them.
  static const std::vector<std::string> features = ReleasedFeatures();
  return features;
}

errors::Result<curlhttp::Response> userAgentRoundTripper::RoundTrip(const ctx::Context& c,
                                                                    const curlhttp::Request& req) {
  if (opts_.UserAgentBuilder == nullptr) return rt_->RoundTrip(c, req);
  curlhttp::Request out = req;
  out.Headers.Set("User-Agent", opts_.UserAgentBuilder->Build());
  return rt_->RoundTrip(c, out);
}

errors::Result<curlhttp::Response> tokenExchangerRoundTripper::RoundTrip(
    const ctx::Context& c, const curlhttp::Request& req) {
  if (!rt_) return errors::Fail(errors::New("no transport for the workload-token client"));
  auto resp = rt_->RoundTrip(c, req);
  if (!resp) return resp;
  if (errors::Error err = tokenExchangerCheck(*resp)) return errors::Fail(err);
  return resp;
}

errors::Error tokenExchangerCheck(const curlhttp::Response& resp) {
  if (resp.StatusCode != 401) return {};
  if (resp.Headers.Get(kTokenExpiredHeader) == "true") {
    return cli::Exit(text::Sprintf("%s has expired", kHXVTokenName), kExitTokenExpired);
  }
  std::string msg = text::Sprintf("%s is not valid", kHXVTokenName);
  apiclient::APIError body;
  if (!resp.Body.empty() && apiclient::Unmarshal(resp.Body, body) && !body.Message.empty()) {
    msg += ": " + body.Message;
  }
  return cli::Exit(std::move(msg), kExitTokenInvalid);
}

namespace detail {

std::string PlatformInitials(std::string_view os, std::string_view arch) {
  std::string out;
  if (!os.empty()) out += os.front();
  if (!arch.empty()) out += arch.front();
  return out;
}

std::string_view BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace detail
}  // namespace client::sdk
