/*
 * Runs the credential chain end to end against temporary config files, a scrubbed environment and
 * local servers that play STS, the instance metadata service and the single sign-on portal. Each
 * test writes its files, points environment variables at them, then loads the config and builds a
 * new chain for every retrieval, so a later change to a file or variable takes effect at once. The
 * fake STS recomputes each request's signature, so a role is granted only when the request was
 * signed with the credentials expected for it. Failures are mostly compared as whole messages, and
 * request counts show that a refusal came before any request was sent. The last test covers the
 * splitting of a command line by itself.
 */
#include "internal/awssts/credentials.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/awssts/chain_sources.h"
#include "ossl/ossl.h"
#include "testing/http_test_server.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "text/hex.h"
#include "text/sprintf.h"
#include "urlparse/query.h"

namespace internal::awssts {
namespace {

using vdktest::ScopedEnv;

// The chain with only the given environment keys and shared files, the
// instance metadata service off.
class ChainTest : public ::testing::Test {
 protected:
  // Writes text into the temporary directory and returns the full path, ready for an environment
  // variable or a command line. The stream is a temporary, so the file is flushed and closed
  // before the path is returned. Writing the same name again replaces the content.
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_.Path() / name;
    std::ofstream(path) << text;
    return path.string();
  }

  // Sets source to the innermost source, or to "" when the chain reports none. If the config
  // itself does not load, source keeps its earlier value.
  errors::Result<Credentials> Retrieve(std::string_view profile, std::string& source) {
    auto cfg = LoadAWSConfig(profile, "aws-global");
    if (!cfg) return errors::Fail(cfg.error());
    auto chain = NewCredentialChain(*cfg);
    EXPECT_FALSE(fromIMDS(*chain));  // nothing reported before a retrieval
    auto creds = chain->Retrieve(ctx::Background());
    const auto sources = chain->Sources();
    source = sources.empty() ? "" : sources.front();
    return creds;
  }

  // Declared before home_, whose initialiser reads its path; members are built in declaration
  // order.
  vdktest::TempDir dir_;
  // Default locations under the home directory then resolve inside the temporary directory, which
  // keeps the developer's own ~/.aws out of the tests. The single sign-on test relies on this for
  // its token cache.
  ScopedEnv home_{"HOME", dir_.Path().string()};
  // A variable inherited from the developer's shell could make another source answer first. The
  // metadata service is switched off so that a chain that finds nothing does not go on to query
  // it; a test that needs it must override that entry. The array bound has to grow with the list.
  ScopedEnv vars_[13] = {
      {"AWS_PROFILE", std::nullopt},
      {"AWS_ACCESS_KEY_ID", std::nullopt},
      {"AWS_ACCESS_KEY", std::nullopt},
      {"AWS_SECRET_ACCESS_KEY", std::nullopt},
      {"AWS_SECRET_KEY", std::nullopt},
      {"AWS_SESSION_TOKEN", std::nullopt},
      {"AWS_WEB_IDENTITY_TOKEN_FILE", std::nullopt},
      {"AWS_ROLE_ARN", std::nullopt},
      {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", std::nullopt},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", std::nullopt},
      {"AWS_CONFIG_FILE", std::nullopt},
      {"AWS_SHARED_CREDENTIALS_FILE", std::nullopt},
      {"AWS_EC2_METADATA_DISABLED", "true"},
  };
};

TEST_F(ChainTest, SourcesAreTriedInTheCommandLineToolsOrder) {
  // Profile both has keys here and a process that fails. Since a source that applies and fails
  // ends the chain, running /bin/false would turn the first retrieval into an error. Profile
  // cfgonly has neither a process nor a section in the credentials file, so it falls through to
  // the keys here.
  ScopedEnv cfg("AWS_CONFIG_FILE",
                Write("config",
                      "[profile both]\naws_access_key_id = AKIACONFIGFILE000001\n"
                      "aws_secret_access_key = c\ncredential_process = /bin/false\n"
                      "[profile cfgonly]\naws_access_key_id = AKIACONFIGFILE000002\n"
                      "aws_secret_access_key = c\n"));
  // Sections of the credentials file carry the bare profile name, without the "profile " prefix of
  // the config file. The session token appears only here, which also shows that the keys and the
  // token are taken from one place.
  ScopedEnv creds("AWS_SHARED_CREDENTIALS_FILE",
                  Write("credentials",
                        "[both]\naws_access_key_id = AKIACREDSFILE0000001\n"
                        "aws_secret_access_key = s\naws_session_token = t\n"));
  std::string source;
  // The credentials file's keys come before the process, which comes before
  // the config file's keys.
  auto got = Retrieve("both", source);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Keys.AccessKeyID, "AKIACREDSFILE0000001");
  EXPECT_EQ(got->Keys.SessionToken, "t");
  EXPECT_EQ(source, kSourceSharedConfig);
  got = Retrieve("cfgonly", source);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Keys.AccessKeyID, "AKIACONFIGFILE000002");

  // The environment's keys come first of all.
  ScopedEnv id("AWS_ACCESS_KEY_ID", "AKIAENVIRONMENT00001");
  // Both variables are set only now, after the retrievals above, because they would win over every
  // profile. Profile both still has its file keys, so the next answer shows the environment being
  // preferred and not merely used for want of others.
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "e");
  got = Retrieve("both", source);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Keys.AccessKeyID, "AKIAENVIRONMENT00001");
  EXPECT_EQ(source, kSourceEnvironment);
}

TEST_F(ChainTest, UnsafeContainerAddressesAreRefusedBeforeAnyRequest) {
  // The first two fail on the host: plain http to a name or an address that is not loopback. The
  // third has a loopback host, so only its scheme can be the reason for refusal.
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.com/creds",
       "AWS_CONTAINER_CREDENTIALS_FULL_URI host \"example.com\" must be loopback or use https"},
      {"http://10.0.0.1/creds",
       "AWS_CONTAINER_CREDENTIALS_FULL_URI host \"10.0.0.1\" must be loopback or use https"},
      {"ftp://127.0.0.1/creds", "AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http(s) URL"},
  };
  for (const auto& [uri, want] : cases) {
    ScopedEnv full("AWS_CONTAINER_CREDENTIALS_FULL_URI", uri);
    std::string source;
    // With no shared files and no keys in the environment, nothing earlier in the chain applies
    // and the container source is reached.
    auto got = Retrieve("", source);
    ASSERT_FALSE(got) << uri;
    // The whole message is compared, so a connection or name lookup error from an attempted
    // request would not pass.
    EXPECT_EQ(got.error().Message(), want);
  }
}

// A loopback STS that checks each AssumeRole's SigV4 signature against the
// keys it expects for that role, and answers with the role's own keys.
class FakeSTS {
 public:
  // What the fake knows of one role. Chaining is expressed by making one role's issued keys the
  // next role's signer.
  struct Role {
    SigningKeys signer;  // the keys the request must be signed with
    SigningKeys issued;
  };

  // The handler captures this, so the object must stay where it was built. It runs on the server's
  // side while the test thread waits or reads: roles_ is const and needs no lock, seen_ is shared
  // through mu_.
  explicit FakeSTS(std::map<std::string, Role> roles) : roles_(std::move(roles)) {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      auto form = urlparse::ParseQuery(req.body);
      std::map<std::string, std::string> f;
      // A body that does not parse leaves f empty; it is still recorded, then refused for want of
      // an action. Of a repeated field the last value stays.
      if (form) {
        for (const auto& [k, v] : *form) f[k] = v;
      }
      {
        std::lock_guard lock(mu_);
        // Recorded before the checks, so refused requests count too. The copy is also taken before
        // the f["..."] lookups below, which insert an empty value for a missing field; a field
        // found in seen_ was therefore really sent.
        seen_.push_back(f);
      }
      auto it = roles_.find(f["RoleArn"]);
      // The lookup result is tested before it is dereferenced for the signer's keys. A wrong
      // action, an unknown role and a wrong signature all get the same 403.
      if (f["Action"] != "AssumeRole" || it == roles_.end() || !Signed(req, it->second.signer)) {
        res.status = 403;
        res.set_content(
            "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error>"
            "</ErrorResponse>",
            "text/xml");
        return;
      }
      const SigningKeys& k = it->second.issued;
      // The values go into the XML unescaped, so keys used in tests must not contain characters
      // such as < or &.
      res.set_content("<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" +
                          k.AccessKeyID + "</AccessKeyId><SecretAccessKey>" + k.SecretAccessKey +
                          "</SecretAccessKey><SessionToken>" + k.SessionToken +
                          "</SessionToken></Credentials></AssumeRoleResult></AssumeRoleResponse>",
                      "text/xml");
    });
    server_.Start();  // before the fixture reads URL()
  }

  std::string URL() const { return server_.BaseURL() + "/"; }
  const vdktest::HttpsTestServer& Server() const { return server_; }
  // Returns a copy made under the lock, so the caller can go through it while further requests are
  // being recorded.
  std::vector<std::map<std::string, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Signs the request again with keys at its own X-Amz-Date and compares.
  static bool Signed(const httplib::Request& req, const SigningKeys& keys) {
    // Zeroed because strptime fills in only the fields its format names.
    std::tm tm{};
    const std::string date = req.get_header_value("X-Amz-Date");
    // A date looks like 20250102T030405Z. A missing header reads as "", which does not match the
    // format, so an unsigned request ends here.
    if (::strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) return false;
    // Keys without a session token have "" here, which equals what a missing header reads as. A
    // token sent with such keys is refused as well.
    if (req.get_header_value("X-Amz-Security-Token") != keys.SessionToken) return false;
    // Rebuilt from what arrived, not from what the client meant to send: a body, host or content
    // type changed after signing gives another signature and fails the comparison.
    SigningRequest again;
    again.Method = "POST";
    again.Host = req.get_header_value("Host");
    again.Headers["Content-Type"] = {req.get_header_value("Content-Type")};
    again.ContentLength = req.body.size();
    again.PayloadHash = ossl::Sha256Hex(req.body);
    // timegm reads the fields as UTC, as the Z in the header says; mktime would shift the time by
    // the machine's zone and could change the date that is signed.
    const auto at = std::chrono::sys_seconds(std::chrono::seconds(::timegm(&tm)));
    // The region is fixed, so the chain has to sign for us-east-1 although the tests load their
    // config with "aws-global".
    if (!SignV4(again, keys, "sts", "us-east-1", at)) return false;
    // The full header is compared, including the credential scope and the list of signed headers,
    // not just the signature at its end.
    return again.Headers["Authorization"] ==
           std::vector<std::string>{req.get_header_value("Authorization")};
  }

  vdktest::HttpsTestServer server_;
  const std::map<std::string, Role> roles_;
  std::mutex mu_;
  // Guarded by mu_, in order of arrival.
  std::vector<std::map<std::string, std::string>> seen_;
};

// Adds a fake STS and the environment that leads the chain to it. Member order matters: the keys
// come before sts_, which copies them into its roles, and sts_ comes before the variables that
// hold its URL and CA file.
class ProfileSourcesTest : public ChainTest {
 protected:
  // Lower-level helper for the single sign-on cache, whose file names are the SHA-1 of a key,
  // written in hex.
  std::string Sha1(std::string_view s) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return text::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
  }

  std::vector<std::string> Sources() const { return sources_; }

  // Unlike Retrieve, keeps the whole source list and the metadata flag. Both are read after the
  // retrieval, whether it succeeded or not; when the config does not load they still hold the
  // values of the call before.
  errors::Result<Credentials> Get(std::string_view profile) {
    auto cfg = LoadAWSConfig(profile, "aws-global");
    if (!cfg) return errors::Fail(cfg.error());
    auto chain = NewCredentialChain(*cfg);
    auto creds = chain->Retrieve(ctx::Background());
    sources_ = chain->Sources();
    imds_ = fromIMDS(*chain);
    return creds;
  }

  // Long-term keys, hence no session token; the three sets below are temporary and have one.
  const SigningKeys base_{"AKIABASEKEY000000001", "base-secret", ""};
  const SigningKeys mid_{"ASIAMIDROLE000000001", "mid-secret", "mid-token"};
  const SigningKeys top_{"ASIATOPROLE000000001", "top-secret", "top-token"};
  const SigningKeys sso_{"ASIASSOROLE000000001", "sso-secret", "sso-token"};
  // Each entry maps a role to the keys it accepts and the keys it gives. Role top accepts only
  // mid_, so asking for it directly with base_ is answered 403; the path has to be base_, then
  // mid_, then top_.
  FakeSTS sts_{{{"arn:aws:iam::111122223333:role/mid", {base_, mid_}},
                {"arn:aws:iam::111122223333:role/top", {mid_, top_}},
                {"arn:aws:iam::111122223333:role/fromsso", {sso_, top_}}}};
  ScopedEnv endpoint_{"AWS_ENDPOINT_URL_STS", sts_.URL()};
  // The server's certificate comes from its own test CA, which the default roots do not contain.
  ScopedEnv roots_{"SSL_CERT_FILE", sts_.Server().CACertFile().string()};
  // A proxy set in the developer's shell could otherwise draw the requests meant for the loopback
  // server.
  ScopedEnv proxies_[4] = {{"HTTPS_PROXY", std::nullopt},
                           {"https_proxy", std::nullopt},
                           {"ALL_PROXY", std::nullopt},
                           {"all_proxy", std::nullopt}};
  std::vector<std::string> sources_;
  bool imds_ = false;
};

TEST_F(ProfileSourcesTest, ARoleChainAssumesEachRoleSignedWithTheCredentialsBeforeIt) {
  // Profile top leads to mid, and mid to base. Profile base also names a role and points back to
  // top, so following it instead of stopping at its keys would close a loop. The remaining
  // profiles are each wrong in one way and use the role name r, which the fake does not know.
  ScopedEnv cfg("AWS_CONFIG_FILE",
                Write("config",
                      "[profile top]\nrole_arn = arn:aws:iam::111122223333:role/top\n"
                      "source_profile = mid\nexternal_id = ext-1\nrole_session_name = s1\n"
                      "[profile mid]\nrole_arn = arn:aws:iam::111122223333:role/mid\n"
                      "source_profile = base\n"
                      // The source's keys are used, not a role of its own.
                      "[profile base]\nrole_arn = arn:aws:iam::111122223333:role/never\n"
                      "source_profile = top\n"
                      "[profile loop1]\nrole_arn = r\nsource_profile = loop2\n"
                      "[profile loop2]\nrole_arn = r\nsource_profile = loop1\n"
                      "[profile both]\nrole_arn = r\nsource_profile = base\n"
                      "credential_source = Environment\n"
                      "[profile odd]\nrole_arn = r\ncredential_source = Somewhere\n"));
  ScopedEnv creds("AWS_SHARED_CREDENTIALS_FILE",
                  Write("credentials", "[base]\naws_access_key_id = " + base_.AccessKeyID +
                                           "\naws_secret_access_key = base-secret\n"));
  auto got = Get("top");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Keys.AccessKeyID, top_.AccessKeyID);
  EXPECT_EQ(got->Keys.SessionToken, "top-token");
  // One entry per step, innermost first: base's file keys, then role mid, then role top. The
  // repeated name is expected, not collapsed.
  EXPECT_EQ(Sources(), (std::vector<std::string>{std::string(kSourceSharedConfig),
                                                 std::string(kSourceAssumeRole),
                                                 std::string(kSourceAssumeRole)}));
  EXPECT_FALSE(imds_);
  const auto seen = sts_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // The requests arrive in the reverse of the order in which the profiles refer to each other,
  // since top can only be signed for once mid's keys are there.
  EXPECT_EQ(seen[0].at("RoleArn"), "arn:aws:iam::111122223333:role/mid");
  EXPECT_EQ(seen[1].at("RoleArn"), "arn:aws:iam::111122223333:role/top");
  // The external ID and session name are set on profile top and have to reach the request for that
  // very role.
  EXPECT_EQ(seen[1].at("ExternalId"), "ext-1");
  EXPECT_EQ(seen[1].at("RoleSessionName"), "s1");
  EXPECT_EQ(seen[1].at("Version"), "2011-06-15");

  // The loop is reported with its full path, from the profile asked for back to itself: loop1
  // names loop2, which names loop1 again.
  const std::pair<const char*, const char*> refused[] = {
      {"loop1", "the source profiles of profile \"loop1\" loop: loop1 -> loop2 -> loop1"},
      {"both", "profile \"both\" sets both source_profile and credential_source: keep one"},
      {"odd",
       "profile \"odd\" sets credential_source \"Somewhere\": it must be Environment, "
       "Ec2InstanceMetadata or EcsContainer"},
  };
  for (const auto& [profile, want] : refused) {
    auto r = Get(profile);
    ASSERT_FALSE(r) << profile;
    EXPECT_EQ(r.error().Message(), want);
  }
  EXPECT_EQ(sts_.Seen().size(), 2u);  // nothing more was asked
}

// Plays the metadata service's three steps: a PUT for a session token, a GET for the role's name,
// and a GET for that role's keys.
TEST_F(ProfileSourcesTest, ARoleOnTheInstanceRoleReportsTheInstanceMetadataService) {
  vdktest::HttpTestServer imds;
  imds.Server().Put("/latest/api/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("tok", "text/plain");
  });
  imds.Server().Get("/latest/meta-data/iam/security-credentials/",
                    [](const httplib::Request&, httplib::Response& res) {
                      // The name given here becomes the last part of the next path, which is why
                      // the keys are served under /web.
                      res.set_content("web", "text/plain");
                    });
  imds.Server().Get("/latest/meta-data/iam/security-credentials/web",
                    [this](const httplib::Request&, httplib::Response& res) {
                      // These are base_'s keys, the ones role mid accepts. No session token is
                      // included, so the STS request must carry none either.
                      res.set_content(nlohmann::json{{"Code", "Success"},
                                                     {"AccessKeyId", base_.AccessKeyID},
                                                     {"SecretAccessKey", base_.SecretAccessKey}}
                                          .dump(),
                                      "application/json");
                    });
  // Must come before HostPort() is read for the endpoint variable below.
  imds.Start();
  // Lifts the fixture's switch-off for the length of this test.
  ScopedEnv on("AWS_EC2_METADATA_DISABLED", std::nullopt);
  ScopedEnv at("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://" + imds.HostPort());
  ScopedEnv cfg("AWS_CONFIG_FILE",
                Write("config",
                      "[profile r]\nrole_arn = arn:aws:iam::111122223333:role/mid\n"
                      "credential_source = Ec2InstanceMetadata\n"));
  auto got = Get("r");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Keys.AccessKeyID, mid_.AccessKeyID);
  // The metadata service is the inner source and the role the outer one, so fromIMDS has to look
  // through the whole list and not just at the last source.
  EXPECT_EQ(Sources(),
            (std::vector<std::string>{std::string(kSourceIMDS), std::string(kSourceAssumeRole)}));
  EXPECT_TRUE(imds_);
}

TEST_F(ProfileSourcesTest, CredentialProcessOutputVersionOneIsReadAndItsFaultsNamed) {
  // A file made through ofstream is not executable, so the mode is set before the chain runs it.
  const auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = Write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
    return path;
  };
  // The space in the file name and the one in "two words" both need the quoting of the config line
  // to be honoured: the script exits with 9 unless it gets exactly these two words as its first
  // arguments.
  const std::string good =
      script("my tool",
             "[ \"$1\" = \"--user\" ] && [ \"$2\" = \"two words\" ] || exit 9\n"
             "echo '{\"Version\": 1, \"AccessKeyId\": \"ASIAPROCESS000000001\", "
             "\"SecretAccessKey\": \"hidden-secret\", \"SessionToken\": \"t\", "
             "\"Expiration\": \"2999-01-01T00:00:00Z\"}'\n");
  const std::string v2 = script(
      "v2", "echo '{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"hidden\"}'\n");
  // A well-formed answer apart from its expiry, which lies in the past, so the date alone is the
  // cause of refusal.
  const std::string old =
      script("old",
             "echo '{\"Version\": 1, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"hidden\", "
             "\"Expiration\": \"2001-01-01T00:00:00Z\"}'\n");
  // Prints a secret before failing, to show that the output does not end up in the error.
  const std::string fails = script("fails", "echo hidden-secret; exit 3\n");
  // Profile open has a quote before the path and none after it, so it fails while the command is
  // being split and no script runs.
  ScopedEnv cfg("AWS_CONFIG_FILE",
                Write("config", "[profile good]\ncredential_process = \"" + good +
                                    "\" --user \"two words\"\n"
                                    "[profile v2]\ncredential_process = " +
                                    v2 + "\n" + "[profile old]\ncredential_process = " + old +
                                    "\n" + "[profile fails]\ncredential_process = " + fails + "\n" +
                                    "[profile open]\ncredential_process = \"" + good + "\n" +
                                    // A role on top of a process source.
                                    "[profile role]\nrole_arn = arn:aws:iam::111122223333:role/x\n"
                                    "source_profile = good\n"));
  auto got = Get("good");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Keys.AccessKeyID, "ASIAPROCESS000000001");
  EXPECT_EQ(got->Keys.SessionToken, "t");
  EXPECT_EQ(Sources(), std::vector<std::string>{std::string(kSourceProcess)});

  const std::pair<const char*, const char*> refused[] = {
      {"v2", "credential_process of profile \"v2\": the output's Version is not 1"},
      {"old",
       "credential_process of profile \"old\": the credentials it gave expired at "
       "2001-01-01T00:00:00Z"},
      {"fails", "credential_process of profile \"fails\": exit status 3"},
      {"open", "credential_process of profile \"open\": unterminated double quote"},
  };
  for (const auto& [profile, want] : refused) {
    auto r = Get(profile);
    ASSERT_FALSE(r) << profile;
    EXPECT_EQ(r.error().Message(), want);
    // The scripts of v2, old and fails all print a value containing "hidden"; none of it may show
    // in the message.
    EXPECT_EQ(r.error().Message().find("hidden"), std::string::npos);
  }
  // The fake STS knows no role x: the process's keys signed the request.
  auto role = Get("role");
  ASSERT_FALSE(role);
  EXPECT_NE(role.error().Message().find("sts answered 403 \"AccessDenied\""), std::string::npos)
      << role.error().Message();
  // Just the one request for role x: the process profiles above never needed STS, and the 403 was
  // not followed by another try.
  ASSERT_EQ(sts_.Seen().size(), 1u);
}

TEST_F(ProfileSourcesTest, SingleSignOnUsesTheCachedTokenAndAnExpiredOneSaysToSignIn) {
  vdktest::HttpsTestServer portal;
  // Atomic because the portal's handler increments it while the test thread reads it.
  std::atomic<int> calls{0};
  portal.Get("/federation/credentials", [&](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    // The token has to come from the cache file, and the account and role from the profile; a
    // mismatch in any of them gives 401.
    if (req.get_header_value("x-amz-sso_bearer_token") != "cached-token" ||
        req.get_param_value("account_id") != "111122223333" ||
        req.get_param_value("role_name") != "Dev") {
      res.status = 401;
      res.set_content(R"({"message":"Session token not found or invalid"})", "application/json");
      return;
    }
    // The portal states the expiry as a number of milliseconds since the epoch, where the cache
    // file's expiresAt is a text date.
    res.set_content(nlohmann::json{{"roleCredentials",
                                    {{"accessKeyId", sso_.AccessKeyID},
                                     {"secretAccessKey", sso_.SecretAccessKey},
                                     {"sessionToken", sso_.SessionToken},
                                     {"expiration", 32503680000000}}}}
                        .dump(),
                    "application/json");
  });
  portal.Start();
  // Both servers' certificates come from their own test CAs.
  const std::string bundle = Write("roots.pem", sts_.Server().CACertPEM() + portal.CACertPEM());
  // Replaces the fixture's single CA for this test. The chained profile talks to both servers in
  // one retrieval, so one file must hold both.
  ScopedEnv roots("SSL_CERT_FILE", bundle);
  ScopedEnv at("AWS_ENDPOINT_URL_SSO", portal.BaseURL());
  // Profile dev takes its start URL and region from a session section, while legacy carries them
  // itself. Profile nosession names a section that does not exist.
  ScopedEnv cfg("AWS_CONFIG_FILE",
                Write("config",
                      "[profile dev]\nsso_session = corp\nsso_account_id = 111122223333\n"
                      "sso_role_name = Dev\n"
                      "[profile legacy]\nsso_start_url = https://old.awsapps.com/start\n"
                      "sso_region = eu-west-1\nsso_account_id = 111122223333\n"
                      "sso_role_name = Dev\n"
                      "[profile chained]\nrole_arn = arn:aws:iam::111122223333:role/fromsso\n"
                      "source_profile = dev\n"
                      "[profile nosession]\nsso_session = gone\nsso_account_id = 1\n"
                      "sso_role_name = Dev\n"
                      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
                      "sso_region = us-east-1\nsso_registration_scopes = sso:account:access\n"));
  // Writes a sign-in as the AWS tools would leave it, under the SHA-1 of key. The key is the
  // session name for dev and the start URL for legacy. A second call with the same key overwrites
  // the first.
  const auto cache = [&](const std::string& key, const std::string& expires) {
    std::filesystem::create_directories(dir_.Path() / ".aws/sso/cache");
    std::ofstream(dir_.Path() / ".aws/sso/cache" / (Sha1(key) + ".json")) << nlohmann::json{
        {"startUrl", "https://corp.awsapps.com/start"},
        {"region", "us-east-1"},
        {"accessToken", "cached-token"},
        {"expiresAt", expires}}.dump();
  };
  cache("corp", "2999-01-01T00:00:00Z");
  auto got = Get("dev");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Keys.AccessKeyID, sso_.AccessKeyID);
  EXPECT_EQ(got->Keys.SessionToken, "sso-token");
  EXPECT_EQ(Sources(), std::vector<std::string>{std::string(kSourceSSO)});

  // The portal's credentials assume a role in turn.
  got = Get("chained");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Keys.AccessKeyID, top_.AccessKeyID);
  // The role is signed for with sso_, the only keys that role fromsso accepts.
  EXPECT_EQ(Sources(),
            (std::vector<std::string>{std::string(kSourceSSO), std::string(kSourceAssumeRole)}));

  const std::string sign_in =
      "sign in with the AWS command-line tools (\"aws sso login --profile %s\")";
  // A profile without a session is cached under its start URL.
  auto legacy = Get("legacy");
  ASSERT_FALSE(legacy);
  // Only the start and the end are pinned; what stands between the parentheses is left open.
  EXPECT_TRUE(legacy.error().Message().starts_with(
      "single sign-on of profile \"legacy\": no cached sign-in ("))
      << legacy.error().Message();
  EXPECT_TRUE(legacy.error().Message().ends_with(text::Sprintf(sign_in, "legacy")));
  // The content still names the other start URL, so the retrieval that follows shows the token
  // being found by file name alone.
  cache("https://old.awsapps.com/start", "2999-01-01T00:00:00Z");
  EXPECT_TRUE(Get("legacy"));

  // Overwrites the valid sign-in of session corp, so dev now finds an expired token rather than
  // none.
  cache("corp", "2020-01-01T00:00:00Z");
  // The portal has already been called by the retrievals above, so the comparison is with this
  // count and not with zero.
  const int before = calls;
  auto expired = Get("dev");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(),
            "single sign-on of profile \"dev\": the sign-in expired at 2020-01-01T00:00:00Z: " +
                text::Sprintf(sign_in, "dev"));
  EXPECT_EQ(calls, before);  // nothing was sent with a dead token

  auto missing = Get("nosession");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "single sign-on of profile \"nosession\": the config file has no [sso-session gone] "
            "section");
}

TEST(SplitCommand, WordsAndDoubleQuotesAsTheAWSToolsDocumentThem) {
  // Runs of spaces and tabs separate words once, and "" yields an empty word instead of vanishing.
  // Inside quotes \" stands for a quote. $HOME stays as written, since no shell expands it.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"/opt/bin/tool --user helen", {"/opt/bin/tool", "--user", "helen"}},
      {"\"/opt/my tool\"  -a \"b c\"\t\"\"", {"/opt/my tool", "-a", "b c", ""}},
      {"x \"say \\\"hi\\\"\" $HOME", {"x", "say \"hi\"", "$HOME"}},
  };
  for (const auto& [in, want] : cases) {
    auto got = detail::SplitCommand(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Blank text has no program to run, so it is an error and not an empty list.
  EXPECT_FALSE(detail::SplitCommand("   "));
  EXPECT_FALSE(detail::SplitCommand("a \"b"));
}

}  // namespace
}  // namespace internal::awssts
