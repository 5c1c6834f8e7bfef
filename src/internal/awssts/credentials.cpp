/*
 * Finds AWS credentials by trying sources in a fixed order: environment keys, an assumed role, web
 * identity, single sign-on, the credentials file, credential_process, the config file, a container
 * endpoint and last the instance metadata service. A source that does not apply lets the next one
 * try, while one that applies but fails ends the search. The chain provider runs this search on
 * every Retrieve and remembers which sources answered. The functions in detail each handle one
 * source or a step they share, and those that use the network build a request for Fetch and check
 * the answer before using it.
 */
#include "internal/awssts/credentials.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <utility>

#include "internal/awssts/chain_sources.h"
#include "internal/awssts/fetch.h"
#include "internal/awssts/httpsyntax.h"
#include "internal/awssts/partitions.h"
#include "netaddr/netaddr.h"
#include "ossl/ossl.h"
#include "safefile/readfile.h"
#include "text/fold.h"
#include "text/strings.h"
#include "urlparse/query.h"
#include "urlparse/urlparse.h"

namespace internal::awssts {

namespace detail {

// Used when AWS_EC2_METADATA_SERVICE_ENDPOINT is unset or empty.
constexpr std::string_view kDefaultIMDSEndpoint = "http://169.254.169.254";
constexpr std::string_view kContainerHost = "http://169.254.170.2";
// In seconds, as the header it is sent in says: 21600 / 3600 = 6 hours. The token is used only for
// the few reads of one call, and the next call asks for a new one.
constexpr std::string_view kIMDSTokenTTL = "21600";
// Longest text of an answer quoted in an error.
constexpr size_t kMaxQuoted = 256;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Shorter text comes back whole. The cut counts bytes, so it can fall inside a multi-byte
// character.
std::string Clip(std::string_view s) { return std::string(s.substr(0, kMaxQuoted)); }

std::string Value(const ProfileValues& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() ? "" : it->second;
}

// All three are strings, so the compiler will not notice swapped arguments. Nothing is checked
// here: callers test for an empty id or secret themselves, and an empty token is allowed.
Credentials Keys(std::string id, std::string secret, std::string token) {
  return Credentials{SigningKeys{std::move(id), std::move(secret), std::move(token)}};
}

errors::Result<Found> FromEnvironment() {
  std::string id = Env("AWS_ACCESS_KEY_ID");
  // The id and the secret fall back to their second names independently, so one may come from each
  // pair of names.
  if (id.empty()) id = Env("AWS_ACCESS_KEY");
  std::string secret = Env("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = Env("AWS_SECRET_KEY");
  if (id.empty() && secret.empty()) return Found{};
  // Half a pair is an error and does not move on to the next source, which could sign requests as
  // some other identity. The message uses the first names even if a second one was set: with only
  // AWS_SECRET_KEY it reads "the environment sets AWS_SECRET_ACCESS_KEY without
  // AWS_ACCESS_KEY_ID".
  if (id.empty() || secret.empty()) {
    return errors::Fail(errors::Errorf("the environment sets %s without %s",
                                       id.empty() ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID",
                                       id.empty() ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY"));
  }
  return Found(Keys(std::move(id), std::move(secret), Env("AWS_SESSION_TOKEN")));
}

// Meant for the values of one file alone: with merged values, an id from one file could be paired
// with a secret from the other. The profile and file names serve only the error text.
errors::Result<Found> FromProfileKeys(const ProfileValues& v, std::string_view profile,
                                      std::string_view file) {
  std::string id = Value(v, "aws_access_key_id");
  std::string secret = Value(v, "aws_secret_access_key");
  if (id.empty() && secret.empty()) return Found{};
  if (id.empty() || secret.empty()) {
    return errors::Fail(errors::Errorf("profile %q in the %s file sets only one of %s and %s",
                                       profile, file, "aws_access_key_id",
                                       "aws_secret_access_key"));
  }
  return Found(Keys(std::move(id), std::move(secret), Value(v, "aws_session_token")));
}

// Trailing slashes are removed because callers append paths that begin with one.
std::string IMDSEndpoint() {
  std::string ep = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (ep.empty()) ep = kDefaultIMDSEndpoint;
  while (ep.ends_with('/')) ep.pop_back();
  return ep;
}

// Only the word "true", in any letter case, disables the service; "1" does not.
bool IMDSDisabled() { return text::ToLower(Env("AWS_EC2_METADATA_DISABLED")) == "true"; }

errors::Result<std::string> IMDSToken(const ctx::Context& c, const std::string& ep) {
  curlhttp::Request req;
  req.Method = "PUT";
  req.URL = ep + "/latest/api/token";
  req.Headers.Set("X-aws-ec2-metadata-token-ttl-seconds", kIMDSTokenTTL);
  // Set although empty, which is not the same as leaving the request without a body.
  req.Body = "";
  auto resp = Fetch(c, req, kIMDSRequestTimeout);
  if (!resp) return errors::Fail(errors::Errorf("ec2 imds: getting a token: %v", resp.error()));
  if (resp->StatusCode != 200) {
    return errors::Fail(errors::Errorf("ec2 imds: getting a token: status %d", resp->StatusCode));
  }
  const std::string token(text::TrimSpace(resp->Body));
  // The token becomes a header value on each later read, so one that does not fit there is refused
  // now. Trimming first lets an answer that ends in a newline pass.
  if (token.empty() || !IsFieldValue(token)) {
    return errors::Fail(errors::New("ec2 imds: getting a token: unusable token"));
  }
  return token;
}

// One metadata read, with the session token as IMDSv2 asks on every read.
errors::Result<std::string> IMDSGet(const ctx::Context& c, const std::string& ep,
                                    const std::string& token, std::string_view path) {
  curlhttp::Request req;
  req.URL = ep + std::string(path);
  req.Headers.Set("X-aws-ec2-metadata-token", token);
  auto resp = Fetch(c, req, kIMDSRequestTimeout);
  if (!resp) return errors::Fail(errors::Errorf("ec2 imds: GET %s: %v", path, resp.error()));
  if (resp->StatusCode != 200) {
    return errors::Fail(errors::Errorf("ec2 imds: GET %s: status %d", path, resp->StatusCode));
  }
  return std::move(resp->Body);
}

// Reads AccessKeyId, SecretAccessKey and Token of a JSON credentials answer.
errors::Result<Credentials> JSONKeys(std::string_view body, std::string_view who) {
  // With false as the last argument, bad JSON gives a discarded value instead of an exception.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  const auto get = [&](const char* key) -> std::string {
    // A missing key, a null or a number all read as "". The contains test must come before j[key],
    // because indexing a const object with an absent key is undefined.
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
    return j[key].get<std::string>();
  };
  if (j.is_discarded()) return errors::Fail(errors::Errorf("%s: answer is not JSON", who));
  Credentials creds = Keys(get("AccessKeyId"), get("SecretAccessKey"), get("Token"));
  // The token is not required here, so an answer without one still gives credentials.
  if (creds.Keys.AccessKeyID.empty() || creds.Keys.SecretAccessKey.empty()) {
    return errors::Fail(errors::Errorf("%s: answer lacks AccessKeyId or SecretAccessKey", who));
  }
  return creds;
}

// Three requests in a row: a session token, the name of the instance's role, then that role's
// credentials. The first failure ends it.
errors::Result<Credentials> FromIMDS(const ctx::Context& c) {
  const std::string ep = IMDSEndpoint();
  auto token = IMDSToken(c, ep);
  if (!token) return errors::Fail(token.error());
  constexpr std::string_view kRoles = "/latest/meta-data/iam/security-credentials/";
  auto roles = IMDSGet(c, ep, *token, kRoles);
  if (!roles) return errors::Fail(roles.error());
  // Takes the first line only: "app\nother" gives "app". Without a newline, find returns npos and
  // substr takes the whole text.
  const std::string role(text::TrimSpace(std::string_view(*roles).substr(0, roles->find('\n'))));
  if (role.empty()) return errors::Fail(errors::New("ec2 imds: no instance role attached"));
  // The name is appended to the URL path below. A slash, query, fragment, escape or dot segment in
  // it would make the request address something else.
  if (role.find_first_of("/?#%") != std::string::npos || role == "." || role == ".." ||
      !IsFieldValue(role)) {
    return errors::Fail(errors::Errorf("ec2 imds: unusable role name %q", Clip(role)));
  }
  auto body = IMDSGet(c, ep, *token, std::string(kRoles) + role);
  if (!body) return errors::Fail(body.error());
  const auto j = nlohmann::json::parse(*body, nullptr, false);
  // Checked before the keys, so that a refusal is reported by its code and not as missing keys.
  // Text that is not JSON is no object either, so it falls through to JSONKeys, which reports it.
  if (j.is_object() && j.contains("Code") && j["Code"] != "Success") {
    const std::string code = j["Code"].is_string() ? j["Code"].get<std::string>() : "";
    return errors::Fail(
        errors::Errorf("ec2 imds: credentials of role %q: code %q", role, Clip(code)));
  }
  return JSONKeys(*body, "ec2 imds");
}

// Plain http is allowed only to the container agents' link-local addresses
// and to loopback: anything else could hand the token to a stranger.
bool AllowedPlainHost(const std::string& host) {
  if (host == "localhost" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "fd00:ec2::23") {
    return true;
  }
  // Only literal addresses pass here. A host name is not looked up, which is why localhost is
  // listed by name above.
  auto ip = netaddr::ParseIP(host);
  return ip && netaddr::IsLoopback(*ip);
}

errors::Result<Found> FromContainer(const ctx::Context& c) {
  const std::string relative = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  const std::string full = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  std::string url;
  // The relative form wins when both are set. It needs no host check, since its host is the
  // constant.
  if (!relative.empty()) {
    if (!relative.starts_with('/')) {
      return errors::Fail(errors::New("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must start with /"));
    }
    url = std::string(kContainerHost) + relative;
  } else if (!full.empty()) {
    auto u = urlparse::Parse(full);
    if (!u || (u->Scheme != "https" && u->Scheme != "http") || u->Hostname().empty()) {
      return errors::Fail(errors::New("AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http(s) URL"));
    }
    // Decided before the authorization token is read, so a refused host never gets it.
    if (u->Scheme == "http" && !AllowedPlainHost(u->Hostname())) {
      return errors::Fail(
          errors::Errorf("AWS_CONTAINER_CREDENTIALS_FULL_URI host %q must be loopback or use https",
                         u->Hostname()));
    }
    url = full;
  } else {
    return Found{};
  }
  curlhttp::Request req;
  req.URL = url;
  req.Headers.Set("Accept", "application/json");
  std::string auth;
  // The file wins over the variable and is read on every call, so a token replaced on disk is
  // picked up by the next Retrieve.
  if (const std::string file = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto text = safefile::ReadFile(file, kMaxTokenFileBytes);
    if (!text) {
      return errors::Fail(
          errors::Errorf("reading the container authorization token: %v", text.error()));
    }
    // Files often end in a newline, which a header value cannot hold. The variable's text is taken
    // untrimmed.
    auth = std::string(text::TrimSpace(*text));
  } else {
    auth = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // Without a token, or with an empty file, the request goes out with no Authorization header.
  if (!auth.empty()) {
    if (!IsFieldValue(auth)) {
      return errors::Fail(errors::New("the container authorization token is not a header value"));
    }
    req.Headers.Set("Authorization", auth);
  }
  auto resp = Fetch(c, req, kCredentialRequestTimeout);
  if (!resp) return errors::Fail(errors::Errorf("container credentials: %v", resp.error()));
  if (resp->StatusCode != 200) {
    // The code only adds detail: if the body is not JSON or has no such string, the error still
    // gives the status.
    const auto j = nlohmann::json::parse(resp->Body, nullptr, false);
    std::string code;
    if (j.is_object() && j.contains("code") && j["code"].is_string()) code = j["code"];
    return errors::Fail(
        errors::Errorf("container credentials: status %d %q", resp->StatusCode, Clip(code)));
  }
  auto creds = JSONKeys(resp->Body, "container credentials");
  if (!creds) return errors::Fail(creds.error());
  return Found(std::move(*creds));
}

std::string STSEndpoint(const AWSConfig& cfg) {
  if (std::string set = Env("AWS_ENDPOINT_URL_STS"); !set.empty()) return set;
  // STSCredentials tests the same condition to choose its signing region, so change both together.
  if (cfg.Region.empty() || cfg.Region == "aws-global") {
    return "https://sts." + std::string(kCommercialSuffix) + "/";
  }
  return "https://sts." + cfg.Region + "." + std::string(PartitionOf(cfg.Region).DNSSuffix) + "/";
}

std::string SessionName(const ProfileValues& v) {
  std::string session = Value(v, "role_session_name");
  // The milliseconds make the fallback name differ from one call to the next, unless two fall in
  // the same millisecond.
  if (session.empty()) {
    session = "vdk-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
  return session;
}

errors::Result<Credentials> STSCredentials(const ctx::Context& c, const AWSConfig& cfg,
                                           std::string_view action, urlparse::Query params,
                                           const SigningKeys* signer, std::string_view who) {
  // Put in front of the caller's parameters, which keep their order.
  params.insert(params.begin(), {{"Action", std::string(action)}, {"Version", "2011-06-15"}});
  curlhttp::Request req;
  req.Method = "POST";
  req.URL = STSEndpoint(cfg);
  req.Headers.Set("Content-Type", std::string(kFormContentType));
  // Encoded before signing, because the signed length and hash must describe exactly the bytes
  // that are sent.
  req.Body = urlparse::EncodeQuery(params);
  if (signer != nullptr) {
    auto u = urlparse::Parse(req.URL);
    if (!u || u->Host.empty()) {
      return errors::Fail(errors::Errorf("%s: the STS address %q is not a URL", who, req.URL));
    }
    // The global endpoint, and any endpoint without a region, signs for
    // us-east-1.
    const bool global = cfg.Region.empty() || cfg.Region == "aws-global";
    SigningRequest sr;
    sr.Method = "POST";
    sr.Host = u->Host;
    // A URL without a path is signed as "/".
    sr.Path = u->Path.empty() ? "/" : u->Path;
    sr.Headers["Content-Type"] = {std::string(kFormContentType)};
    sr.ContentLength = req.Body->size();
    sr.PayloadHash = ossl::Sha256Hex(*req.Body);
    if (auto st =
            SignV4(sr, *signer, "sts", global ? "us-east-1" : cfg.Region,
                   std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        !st) {
      return errors::Fail(errors::Errorf("%s: signing: %v", who, st.error()));
    }
    // Copies what signing added to sr onto the real request. Content-Type is left out because req
    // already has the same value.
    for (const auto& [name, values] : sr.Headers) {
      if (name != "Content-Type" && !values.empty()) req.Headers.Set(name, values.front());
    }
    req.Headers.Set("Host", sr.Host);  // exactly the host that was signed
  }
  auto resp = Fetch(c, req, kCredentialRequestTimeout);
  if (!resp) return errors::Fail(errors::Errorf("%s: %v", who, resp.error()));
  pugi::xml_document doc;
  // Parsed before the status is looked at, since both errors and successes are read as XML.
  const bool parsed =
      doc.load_buffer(resp->Body.data(), resp->Body.size()).status == pugi::status_ok;
  const pugi::xml_node root = doc.document_element();
  if (resp->StatusCode != 200) {
    // In pugixml a missing child is a null node whose text reads as "", so these chains need no
    // checks on the way down.
    const std::string code = parsed ? root.child("Error").child("Code").text().as_string() : "";
    const std::string message =
        parsed ? root.child("Error").child("Message").text().as_string() : "";
    return errors::Fail(errors::Errorf("%s: sts answered %d %q: %q", who, resp->StatusCode,
                                       Clip(code), Clip(message)));
  }
  // The element is named after the action: "AssumeRole" is looked up as "AssumeRoleResult".
  const pugi::xml_node creds =
      root.child((std::string(action) + "Result").c_str()).child("Credentials");
  Credentials out = Keys(creds.child("AccessKeyId").text().as_string(),
                         creds.child("SecretAccessKey").text().as_string(),
                         creds.child("SessionToken").text().as_string());
  // Missing elements show up here as empty strings. A missing session token does not fail.
  if (!parsed || out.Keys.AccessKeyID.empty() || out.Keys.SecretAccessKey.empty()) {
    return errors::Fail(errors::Errorf("%s: sts answer lacks credentials", who));
  }
  return out;
}

errors::Result<Credentials> FromWebIdentity(const ctx::Context& c, const AWSConfig& cfg,
                                            const ProfileValues& v, const std::string& token_file,
                                            const std::string& role_arn) {
  // Read anew on each call, so a renewed token file takes effect without rebuilding the chain.
  auto token = safefile::ReadFile(token_file, kMaxTokenFileBytes);
  if (!token) {
    return errors::Fail(errors::Errorf("web identity: reading the token file: %v", token.error()));
  }
  // The name comes from the variable, then the profile's role_session_name, then the generated
  // fallback.
  std::string session = Env("AWS_ROLE_SESSION_NAME");
  if (session.empty()) session = SessionName(v);
  // No signer is passed: the token in the form stands for the caller, who may have no AWS keys
  // yet.
  return STSCredentials(c, cfg, "AssumeRoleWithWebIdentity",
                        {{"RoleArn", role_arn},
                         {"RoleSessionName", session},
                         {"WebIdentityToken", std::string(text::TrimSpace(*token))}},
                        nullptr, "web identity");
}

}  // namespace detail

namespace {

using namespace detail;  // NOLINT: the chain is made of the detail sources

// Holds a fixed configuration and the names of the sources behind the last success. Credentials
// are not kept, so each Retrieve repeats the whole search, environment and network included.
class chainProvider final : public CredentialsProvider {
 public:
  explicit chainProvider(AWSConfig cfg) : cfg_(std::move(cfg)) {}

  errors::Result<Credentials> Retrieve(const ctx::Context& c) override {
    std::vector<std::string> sources;
    // Runs outside the lock, so a slow request does not hold up Sources(). When calls overlap, the
    // last to succeed sets the names; a failed one leaves the earlier names in place.
    auto creds = Resolve(c, sources);
    if (creds) {
      std::lock_guard lock(mu_);
      sources_ = std::move(sources);
    }
    return creds;
  }

  std::vector<std::string> Sources() const override {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  // Two tests follow most sources: the first catches a failure, the second asks whether the source
  // had anything to give. The caller should use sources only on success.
  errors::Result<Credentials> Resolve(const ctx::Context& c, std::vector<std::string>& sources) {
    const auto& v = cfg_.Values;
    const auto done = [&](std::string_view name, Credentials creds) {
      sources = {std::string(name)};
      return creds;
    };
    auto env = FromEnvironment();
    if (!env) return errors::Fail(env.error());
    if (*env) return done(kSourceEnvironment, std::move(**env));

    // Comes before web identity, which also reads role_arn: a profile that names where its source
    // credentials come from is settled here.
    if (AssumesRole(v)) {
      auto role = AssumeRoleOf(c, cfg_, cfg_.Profile, v);
      if (!role) return errors::Fail(role.error());
      // Not set through done, because an assumed role can have several sources behind it.
      sources = std::move(role->Sources);
      return std::move(role->Creds);
    }
    std::string token_file = Env("AWS_WEB_IDENTITY_TOKEN_FILE");
    std::string role_arn = Env("AWS_ROLE_ARN");
    // Each setting falls back to the profile separately, so the token file may come from the
    // environment and the role from the profile. If either is still empty, the source is skipped.
    if (token_file.empty()) token_file = Value(v, "web_identity_token_file");
    if (role_arn.empty()) role_arn = Value(v, "role_arn");
    if (!token_file.empty() && !role_arn.empty()) {
      auto creds = FromWebIdentity(c, cfg_, v, token_file, role_arn);
      if (!creds) return errors::Fail(creds.error());
      return done(kSourceWebIdentity, std::move(*creds));
    }
    if (UsesSSO(v)) {
      auto creds = FromSSO(c, cfg_, cfg_.Profile, v);
      if (!creds) return errors::Fail(creds.error());
      return done(kSourceSSO, std::move(*creds));
    }
    // Uses the credentials file's own values, not the merged ones, since credential_process ranks
    // between the two files and the config file's keys must wait their turn.
    auto shared = FromProfileKeys(cfg_.CredentialsFileValues, cfg_.Profile, "credentials");
    if (!shared) return errors::Fail(shared.error());
    if (*shared) return done(kSourceSharedConfig, std::move(**shared));
    if (const std::string command = Value(v, "credential_process"); !command.empty()) {
      auto creds = FromProcess(c, cfg_.Profile, command);
      if (!creds) return errors::Fail(creds.error());
      return done(kSourceProcess, std::move(*creds));
    }
    auto config = FromProfileKeys(cfg_.ConfigFileValues, cfg_.Profile, "config");
    if (!config) return errors::Fail(config.error());
    if (*config) return done(kSourceSharedConfig, std::move(**config));

    auto container = FromContainer(c);
    if (!container) return errors::Fail(container.error());
    if (*container) return done(kSourceContainer, std::move(**container));

    // Nothing is left to try after this service, so disabling it makes the search fail.
    if (IMDSDisabled()) {
      return errors::Fail(errors::New(
          "no credentials found in the environment, the shared files or a container endpoint, "
          "and the instance metadata service is disabled"));
    }
    auto imds = FromIMDS(c);
    // Off EC2 the service is usually not there, so its error is wrapped in a message that lists
    // everything tried.
    if (!imds) {
      return errors::Fail(errors::Errorf(
          "no credentials found in the environment, the shared files, a container endpoint or "
          "the instance metadata service (%v)",
          imds.error()));
    }
    return done(kSourceIMDS, std::move(*imds));
  }

  // Const, so Resolve can read it from several threads without the lock, which guards only
  // sources_.
  const AWSConfig cfg_;
  // Mutable because the const Sources() has to lock it.
  mutable std::mutex mu_;
  std::vector<std::string> sources_;
};

}  // namespace

// Only stores the configuration; no source is consulted until Retrieve is called.
std::shared_ptr<CredentialsProvider> NewCredentialChain(AWSConfig cfg) {
  return std::make_shared<chainProvider>(std::move(cfg));
}

// Looks through all the names, so a role assumed with instance credentials counts if that source
// is listed. For the chain above it is false until a Retrieve has succeeded.
bool fromIMDS(const CredentialsProvider& provider) {
  for (const auto& s : provider.Sources()) {
    if (s == kSourceIMDS) return true;
  }
  return false;
}

errors::Result<std::string> IMDSRegion(const ctx::Context& c) {
  // Tested first, so a disabled service is not contacted even for a region.
  if (IMDSDisabled()) return errors::Fail(errors::New("the instance metadata service is disabled"));
  const std::string ep = IMDSEndpoint();
  // Gets a token of its own and shares none with FromIMDS, so the two can be called in any order.
  auto token = IMDSToken(c, ep);
  if (!token) return errors::Fail(token.error());
  auto region = IMDSGet(c, ep, *token, "/latest/meta-data/placement/region");
  if (!region) return errors::Fail(region.error());
  return std::string(text::TrimSpace(*region));
}

}  // namespace internal::awssts
