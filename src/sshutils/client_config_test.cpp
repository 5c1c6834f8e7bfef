// Client settings from a block: the rules as a table, then the settings
// driving our library's handshake with the real sshd, and a password sealed
// by python3-jwcrypto logging in through the override to our own server.
#include "sshutils/client_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>

#include "crypto/crypto.h"
#include "jose/jose.h"
#include "jose/jwcrypto_test_util.h"
#include "jose/primitives.h"
#include "jose/seal_test_util.h"
#include "netaddr/netaddr.h"
#include "ssh/algorithms.h"
#include "ssh/transport_test_util.h"
#include "sshutils/conf/defaults.h"
#include "sshutils/errors.h"
#include "sshutils/known_hosts.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/scoped_env.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace sshutils {
namespace {

// Turns small ssh_config blocks into ClientSettings and checks the result field by field or by the
// exact error text. Block supplies a valid starting block, Settings calls HostToClientConfig with
// neutral arguments, and the table tests change one field at a time. SHA-1 cases run inside a
// ScopedEnv, because the switch is read from the environment at each call and must hold while both
// the settings and the expected values are computed. The later tests put the settings to work: a
// handshake with sshd judged by a known_hosts checker, and a password login against
// PasswordServer, which runs on its own thread.
const ctx::Context kBackground = ctx::Background();

conf::Host Block() {
  conf::Host h;
  h.User = "alice";
  return h;
}

std::shared_ptr<ssh::Signer> NewEd25519Key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  auto s = ssh::NewSignerFromKey(k);
  EVP_PKEY_free(k);
  return *s;
}

// The host key callback and the prompt are null and save is false, so the result is for
// inspection; a caller that wants a handshake must first set a callback, as PasswordServer::Login
// does.
errors::Result<ClientSettings> Settings(const conf::Host& h,
                                        std::vector<std::shared_ptr<ssh::Signer>> agent = {},
                                        std::shared_ptr<const AuthProvider> over = nullptr,
                                        const ssh::AuthMethod* pw = nullptr,
                                        const ssh::AuthMethod* kbd = nullptr,
                                        BannerCallback banner = nullptr) {
  return HostToClientConfig(kBackground, h, agent, std::move(over), nullptr, pw, kbd,
                            std::move(banner), nullptr, false);
}

std::vector<std::string> Names(const ClientSettings& s) {
  std::vector<std::string> out;
  for (const auto& m : s.Auth.Methods) out.push_back(m.Name);
  return out;
}

// Its user name differs from the "alice" of Block, so a test can tell which of the two reached
// Auth.User.
class FixedOverride : public AuthProvider {
 public:
  errors::Result<ssh::AuthMethod> GetAuthMethod() const override {
    return ssh::AuthMethod{ssh::kAuthPassword, {}, [] { return std::string("pw"); }, nullptr};
  }
  std::string Type() const override { return "fixed"; }
  std::string Username() const override { return "override-user"; }
};

TEST(HostToClientConfigTest, UserTimeoutAndRekeyLimit) {
  conf::Host no_user;
  // The override carries a user name, yet the call fails: the block's User is checked before the
  // override is looked at, so the override cannot stand in for it.
  auto r = Settings(no_user, {}, std::make_shared<FixedOverride>());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrInvalidConfigNoUser());
  EXPECT_EQ(r.error().Message(), "Must specify user in config");

  // Unset, 0 and -1 all leave the default of 50 seconds, since only values above 0 replace it; 7
  // gives 7.
  for (auto [timeout, want] : {std::pair{std::optional<int>(), 50}, {0, 50}, {-1, 50}, {7, 7}}) {
    conf::Host h = Block();
    h.ConnectTimeout = timeout;
    EXPECT_EQ(Settings(h).value().Timeout, std::chrono::seconds(want));
  }

  // The bound is inclusive: 1000000000000 passes and one byte more fails. Parse accepts all four
  // texts, so the limit is enforced by HostToClientConfig and not by the parser. "1024G" is over
  // the limit whether G counts as 2^30 or 10^9.
  struct {
    const char* limit;
    bool ok;
    uint64_t bytes;
  } limits[] = {{"1000000000000", true, 1000000000000},
                {"0", true, 0},
                {"1000000000001", false, 0},
                {"1024G", false, 0}};
  for (const auto& l : limits) {
    conf::Host h = Block();
    h.RekeyLimit.emplace();
    ASSERT_TRUE(h.RekeyLimit->Parse(l.limit)) << l.limit;
    auto s = Settings(h);
    ASSERT_EQ(s.has_value(), l.ok) << l.limit;
    if (l.ok) {
      EXPECT_EQ(s->Transport.RekeyBytes, l.bytes);
    } else {
      // The expected number comes from the parsed limit, so for "1024G" the message must show the
      // byte count and not the text of the block.
      EXPECT_EQ(s.error().Message(),
                "RekeyLimit: Maximum RekeyLimit is 1TB: " + std::to_string(h.RekeyLimit->Bytes()));
    }
  }
}

TEST(HostToClientConfigTest, MethodsInPreferenceOrder) {
  // The callbacks of these two methods are never called here; only the names and their order are
  // compared.
  const ssh::AuthMethod pw{ssh::kAuthPassword, {}, [] { return std::string("x"); }, nullptr};
  const ssh::AuthMethod kbd{ssh::kAuthKeyboardInteractive, {}, nullptr, [](auto&&...) {
                              return std::vector<std::string>{};
                            }};
  // "Password" matches because each word is lower-cased first. A word with no matching method,
  // such as "gssapi-with-mic", or one whose method pointer is null is skipped without an error, so
  // the third case succeeds with no methods at all. A repeated "publickey" is added twice.
  struct {
    std::vector<std::string> preferred;
    bool with_methods;
    std::vector<std::string> want;
  } cases[] = {
      {{}, true, {"publickey", "keyboard-interactive", "password"}},
      {{"Password", "publickey"}, true, {"password", "publickey"}},
      {{"password", "gssapi-with-mic"}, false, {}},
      {{"publickey", "password", "publickey"}, true, {"publickey", "password", "publickey"}},
  };
  for (const auto& c : cases) {
    conf::Host h = Block();
    // The empty case leaves the field unset, which selects the built-in order of publickey,
    // keyboard-interactive, password.
    if (!c.preferred.empty()) h.PreferredAuthentications = c.preferred;
    auto s =
        Settings(h, {}, nullptr, c.with_methods ? &pw : nullptr, c.with_methods ? &kbd : nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(Names(*s), c.want);
  }

  // The override comes first and brings its user.
  auto s = Settings(Block(), {}, std::make_shared<FixedOverride>());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Auth.User, "override-user");
  // The first entry is the override's method. The default word list adds "publickey" even with no
  // signers, while its other two words add nothing because both method pointers are null.
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"password", "publickey"}));
}

TEST(HostToClientConfigTest, AgentSignersFollowIdentityFilesUnlessIdentitiesOnly) {
  auto agent_key = NewEd25519Key();
  // The identity file does not load, so the count is that of the agent signers alone: one when
  // IdentitiesOnly is unset or false, none when it is true.
  for (auto [only, want] : {std::pair{std::optional<bool>(), 1u}, {false, 1u}, {true, 0u}}) {
    conf::Host h = Block();
    h.IdentitiesOnly = only;
    h.IdentityFile = conf::StringList{"/nonexistent/id_ed25519"};  // passed over
    auto s = Settings(h, {agent_key});
    ASSERT_TRUE(s) << s.error().Message();
    // Index 0 is the public-key method, first in the default order. It is added even when the
    // signer list is empty, which the third case relies on.
    EXPECT_EQ(s->Auth.Methods.at(0).Signers.size(), want);
  }
}

TEST(HostToClientConfigTest, AlgorithmListsAreNarrowedToTheAcceptedSets) {
  conf::Host h = Block();
  // The unaccepted name is dropped silently as long as another one remains. Only when nothing is
  // left, as with the single name further down, does the block fail.
  h.Ciphers = conf::StringList{"aes256-cbc", "aes128-ctr"};
  EXPECT_EQ(Settings(h).value().Transport.Ciphers, std::vector<std::string>{"aes128-ctr"});
  h.Ciphers = conf::StringList{"aes256-cbc"};
  EXPECT_TRUE(Settings(h).error().Message().starts_with("Ciphers: Must include one of: "));
  EXPECT_TRUE(Settings(Block()).value().Transport.Ciphers.empty());  // the library's own

  // Starting from a fresh block matters: Ciphers are narrowed before MACs, so the bad cipher list
  // left in h would fail first and hide the MACs error.
  h = Block();
  h.MACs = conf::StringList{"hmac-sha1"};
  EXPECT_TRUE(Settings(h).error().Message().starts_with("MACs: Must include one of: "));

  h = Block();
  h.KexAlgorithms = conf::StringList{"diffie-hellman-group14-sha1"};
  // A variable that is set but empty counts as off, just like an unset one; "1" turns the switch
  // on.
  for (auto [value, ok] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false},
                           {"", false},
                           {"1", true}}) {
    vdktest::ScopedEnv env(kAllowInsecureSHA1Env, value);
    auto s = Settings(h);
    EXPECT_EQ(s.has_value(), ok);
    if (!ok) {
      // supportedKEX reads the switch too, so the expected text has to be built while env is still
      // in scope.
      EXPECT_EQ(s.error().Message(),
                "KeyExchanges: Must include one of: " + supportedList(supportedKEX()));
    }
  }
}

// The standard names of what the library runs are accepted beside the
// names of the default lists.
TEST(HostToClientConfigTest, StandardAlgorithmNamesAreAccepted) {
  conf::Host h = Block();
  h.Ciphers = conf::StringList{"aes256-gcm@openssh.com"};
  h.MACs = conf::StringList{"hmac-sha2-512-etm@openssh.com", "hmac-sha2-512"};
  h.KexAlgorithms =
      conf::StringList{"curve25519-sha256", "diffie-hellman-group14-sha256",
                       "diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512"};
  // Comparing the whole lists afterwards shows that no name was dropped and that the order of the
  // block was kept.
  auto s = Settings(h);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Transport.Ciphers, *h.Ciphers);
  EXPECT_EQ(s->Transport.MACs, *h.MACs);
  EXPECT_EQ(s->Transport.KeyExchanges, *h.KexAlgorithms);
}

// OpenSSH's "+", "-" and "^" prefixes work against the client's default
// lists before the lists are narrowed.
TEST(HostToClientConfigTest, ListPrefixesApplyToTheDefaultLists) {
  const std::vector<std::string> kex = conf::kexAlgorithms();
  // A prefix stands on the first name only but governs the whole list. In the removal case
  // "-ecdh-sha2-nistp384", "*521" and "diffie-*" are three patterns matched against each default,
  // and the two defaults that match none of them stay in their default order.
  struct Case {
    const char* name;
    conf::StringList list;
    std::vector<std::string> want;
  } cases[] = {
      {"append",
       {"+curve25519-sha256", "ecdh-sha2-nistp256"},
       [&] {
         // Only one name is added, because ecdh-sha2-nistp256 is already a default and "+" skips
         // names that are present.
         auto v = kex;
         v.push_back("curve25519-sha256");
         return v;
       }()},
      {"remove by name and pattern",
       {"-ecdh-sha2-nistp384", "*521", "diffie-*"},
       {"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256"}},
      {"first",
       {"^ecdh-sha2-nistp521", "curve25519-sha256"},
       [&] {
         // The named algorithms lead in the order given, then the defaults follow without the one
         // already placed, so ecdh-sha2-nistp521 appears once.
         std::vector<std::string> v = {"ecdh-sha2-nistp521", "curve25519-sha256"};
         for (const auto& k : kex)
           if (k != "ecdh-sha2-nistp521") v.push_back(k);
         return v;
       }()},
      {"no prefix", {"ecdh-sha2-nistp256"}, {"ecdh-sha2-nistp256"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    conf::Host h = Block();
    h.KexAlgorithms = tc.list;
    auto s = Settings(h);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Transport.KeyExchanges, tc.want);
  }
  conf::Host h = Block();
  // All the default ciphers have names starting with "aes", so this removal empties the list, and
  // an empty result is an error rather than a return to the library's choice.
  h.Ciphers = conf::StringList{"-aes*"};
  EXPECT_TRUE(Settings(h).error().Message().starts_with("Ciphers: Must include one of: "));
  // The name is already among the defaults, so appending it changes nothing and the outcome is
  // exactly the default list.
  h.Ciphers = conf::StringList{"+aes256-gcm@openssh.com"};
  EXPECT_EQ(Settings(h).value().Transport.Ciphers, conf::ciphers());
  h = Block();
  h.MACs = conf::StringList{"^hmac-sha2-512"};
  EXPECT_EQ(Settings(h).value().Transport.MACs,
            (std::vector<std::string>{"hmac-sha2-512", "hmac-sha2-256-etm@openssh.com",
                                      "hmac-sha2-256"}));
}

// HostKeyAlgorithms reach the library, prefixes resolved against its
// defaults; known_hosts may reorder them unless the block names its own
// order (a list without a prefix, or "^").
TEST(HostToClientConfigTest, HostKeyAlgorithmsAndWhetherKnownHostsOrdersThem) {
  // With the switch off, the ssh-dss of the "append" case is a known name that gets narrowed away,
  // which leaves just the defaults.
  vdktest::ScopedEnv no_sha1(kAllowInsecureSHA1Env, std::nullopt);
  const std::vector<std::string> defaults = ssh::DefaultHostKeyAlgorithms();
  // Builds what "-ssh-ed25519*" should leave: the pattern also takes out the certificate form of
  // the name, as does this prefix test.
  auto without = [&](std::string_view prefix) {
    std::vector<std::string> v;
    for (const auto& d : defaults)
      if (!d.starts_with(prefix)) v.push_back(d);
    return v;
  };
  // In the pattern case, each pattern expands in the library's own order, so the certificate name
  // precedes the plain ssh-ed25519; "ecdsa-sha2-nistp?84" must match the full name, so it picks
  // nistp384 without its certificate form. Names after "-" are not checked against the known ones,
  // which is why "-no-such-algorithm" succeeds and removes nothing.
  struct Case {
    const char* name;
    std::optional<conf::StringList> list;
    std::vector<std::string> want;
    bool ordered;
  } cases[] = {
      {"none", std::nullopt, defaults, true},
      {"the client's default list", conf::hostKeyAlgorithms(), defaults, true},
      {"append", conf::StringList{"+ssh-ed25519", "ssh-dss"}, defaults, true},
      {"remove", conf::StringList{"-ssh-ed25519*"}, without("ssh-ed25519"), true},
      {"first", conf::StringList{"^rsa-sha2-512"},
       [&] {
         std::vector<std::string> v = {"rsa-sha2-512"};
         for (const auto& d : defaults)
           if (d != "rsa-sha2-512") v.push_back(d);
         return v;
       }(),
       false},
      {"own list, names known but not run dropped",
       conf::StringList{"rsa-sha2-256", "sk-ssh-ed25519@openssh.com", "ssh-ed25519"},
       {"rsa-sha2-256", "ssh-ed25519"},
       false},
      {"patterns name what runs",
       conf::StringList{"ssh-ed25519*", "ecdsa-sha2-nistp?84"},
       {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", "ecdsa-sha2-nistp384"},
       false},
      {"remove names nothing known", conf::StringList{"-no-such-algorithm"}, defaults, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    conf::Host h = Block();
    h.HostKeyAlgorithms = tc.list;
    auto s = Settings(h);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Transport.HostKeyAlgorithms, tc.want);
    EXPECT_EQ(s->HostKeyOrderFromKnownHosts, tc.ordered);
  }
  conf::Host h = Block();
  // The name is known, so it passes the spelling check, but the library does not run it. The list
  // ends up empty and the error is "Must include one of", not "unknown algorithm".
  h.HostKeyAlgorithms = conf::StringList{"sk-ssh-ed25519@openssh.com"};
  EXPECT_TRUE(
      Settings(h).error().Message().starts_with("HostKeyAlgorithms: Must include one of: "));
}

// A name no implementation knows is a mistake in the configuration: it
// fails the block rather than leaving the host with other algorithms.
TEST(HostToClientConfigTest, UnknownHostKeyAlgorithmNamesFailTheBlock) {
  // One bad name fails the list even beside a good one. Names are compared with case, so "Ssh-rsa"
  // is unknown; a pattern must match at least one known name; and a leading "!" is refused
  // outright. For "^foo" the error names "foo", because the prefix is removed before the check.
  const struct {
    conf::StringList list;
    const char* bad;
  } cases[] = {
      {{"ssh-ed25519", "ssh-ed2519"}, "ssh-ed2519"},
      {{"+ssh-ed25519", "Ssh-rsa"}, "Ssh-rsa"},
      {{"^foo"}, "foo"},
      {{"ssh-rsa-cert-v00@openssh.com"}, "ssh-rsa-cert-v00@openssh.com"},
      {{"ssh-ed25519", "nothing*"}, "nothing*"},
      {{"!ssh-rsa", "ssh-ed25519"}, "!ssh-rsa"},
  };
  for (const auto& tc : cases) {
    conf::Host h = Block();
    h.HostKeyAlgorithms = tc.list;
    auto s = Settings(h);
    ASSERT_FALSE(s) << tc.bad;
    EXPECT_EQ(s.error().Message(),
              std::string("HostKeyAlgorithms: unknown algorithm \"") + tc.bad + "\"");
  }
}

// SHA-1 signatures of host keys take the same switch as SHA-1 key exchange.
TEST(HostToClientConfigTest, SHA1HostKeyAlgorithmsNeedTheSwitch) {
  const std::vector<std::string> defaults = ssh::DefaultHostKeyAlgorithms();
  // Appended names come after the defaults in the order the block gives them.
  auto plus = [&](std::vector<std::string> extra) {
    auto v = defaults;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  // Each list has two outcomes, by the state of the switch. A list with "+" cannot end up empty,
  // since the defaults remain when the SHA-1 names are dropped; a plain {"ssh-rsa"} has nothing to
  // fall back on and fails.
  const struct {
    conf::StringList list;
    std::vector<std::string> without, with;  // empty: the block fails
  } cases[] = {
      {{"ssh-rsa"}, {}, {"ssh-rsa"}},
      {{"ssh-dss", "ssh-ed25519"}, {"ssh-ed25519"}, {"ssh-dss", "ssh-ed25519"}},
      {{"+ssh-rsa", "ssh-dss"}, defaults, plus({"ssh-rsa", "ssh-dss"})},
      {{"ssh-rsa-cert-v01@openssh.com", "rsa-sha2-512"},
       {"rsa-sha2-512"},
       {"ssh-rsa-cert-v01@openssh.com", "rsa-sha2-512"}},
      {{"ssh-rsa*"}, {}, {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa"}},
  };
  for (auto [value, on] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false},
                           {"", false},
                           {"1", true}}) {
    vdktest::ScopedEnv env(kAllowInsecureSHA1Env, value);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.list.front() + (on ? " with the switch" : " without the switch"));
      conf::Host h = Block();
      h.HostKeyAlgorithms = tc.list;
      auto s = Settings(h);
      const auto& want = on ? tc.with : tc.without;
      if (want.empty()) {
        ASSERT_FALSE(s);
        // All names in the table are known ones, so a failure has to come from narrowing and not
        // from the name check.
        EXPECT_TRUE(s.error().Message().starts_with("HostKeyAlgorithms: Must include one of: "));
        continue;
      }
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->Transport.HostKeyAlgorithms, want);
    }
  }
}

TEST(HostToClientConfigTest, BannersByLogLevel) {
  // The comparison is by case, so "error" still shows banners while "ERROR" does not. An unset
  // LogLevel installs no callback at all.
  for (auto [level, shown] : {std::pair<std::optional<std::string>, bool>{"ERROR", false},
                              {"QUIET", false},
                              {"error", true},
                              {"INFO", true},
                              {std::nullopt, false}}) {
    conf::Host h = Block();
    h.LogLevel = level;
    EXPECT_EQ(static_cast<bool>(Settings(h).value().Auth.Banner), shown) << level.value_or("-");
  }
  // Shown on standard error, unable to drive the terminal.
  conf::Host info = Block();
  info.LogLevel = "INFO";
  auto shown = Settings(info);
  ::testing::internal::CaptureStderr();
  // The escape byte must come out as the four visible characters \x1b, the CR before the LF is
  // dropped, and the line ends stay real. The built-in callback asks for terminal::Stderr() only
  // when it runs, so a capture begun after the settings were made still sees the text.
  shown->Auth.Banner("\x1b[2Jwelcome\r\nbye\n", "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\\x1b[2Jwelcome\nbye\n");

  conf::Host quiet = Block();
  quiet.LogLevel = "QUIET";
  bool called = false;
  // LogLevel is consulted only when the caller gives no callback, so the caller's own is kept even
  // at QUIET.
  auto s = Settings(quiet, {}, nullptr, nullptr, nullptr, [&](auto&&...) { called = true; });
  s->Auth.Banner("hi", "");
  EXPECT_TRUE(called);
}

TEST(SplitUserHostTest, SplitsAtTheLastAt) {
  using T = std::tuple<std::string, bool, std::string>;
  // The last "@" divides, so a user name may itself contain one.
  EXPECT_EQ(SplitUserHost("a@b@host"), T("a@b", true, "host"));
  EXPECT_EQ(SplitUserHost("host"), T("", false, "host"));
  // A trailing "@" yields an empty host with the flag still true; a caller has to check the host
  // part itself.
  EXPECT_EQ(SplitUserHost("user@"), T("user", true, ""));
  EXPECT_TRUE(CanWeShowBanner("quiet"));
  EXPECT_FALSE(CanWeShowBanner("FATAL"));
}

// sshd presents a host certificate, which the known_hosts checker judges by
// an @cert-authority line: the authority that signed it lets the handshake
// through, another one does not. The block's lists use OpenSSH's standard
// names and prefixes.
TEST(HostToClientConfigTest, SettingsFromABlockDriveTheHandshakeWithSshd) {
  if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "sshd not installed";
  vdktest::TempDir keys;
  auto path = [&](const std::string& name) { return (keys.Path() / name).string(); };
  // "ca" signs the host key below, while "other_ca" signs nothing and serves as the wrong
  // authority in the second round.
  for (const char* name : {"ca", "other_ca", "host"}) {
    vdktest::RunTool({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", path(name)});
  }
  // -h makes a host certificate instead of a user one, and -n must list the name the client asks
  // for, here 127.0.0.1. The validity starts five minutes in the past to allow for clock
  // differences. ssh-keygen writes the result beside the key as host-cert.pub, the path given to
  // HostCertificate.
  vdktest::RunTool({"ssh-keygen", "-q", "-s", path("ca"), "-h", "-I", "test host", "-n",
                    "127.0.0.1", "-V", "-5m:+1h", path("host") + ".pub"});
  vdktest::SshdServer::Options opts;
  opts.extra_config = {"HostKey " + path("host"), "HostCertificate " + path("host") + "-cert.pub"};
  vdktest::SshdServer sshd(opts);
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  conf::Host h;
  h.User = sshd.User();
  h.IdentityFile = conf::StringList{sshd.ClientKeyPath().string(), "/nonexistent"};
  h.Ciphers = conf::StringList{"aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"};
  h.MACs = conf::StringList{"-hmac-sha2-256"};
  h.KexAlgorithms = conf::StringList{"curve25519-sha256"};
  // No password method is passed in, so the first word is skipped and the login goes by public
  // key.
  h.PreferredAuthentications = conf::StringList{"password", "publickey"};

  for (auto [authority, ok] : {std::pair{"ca", true}, std::pair{"other_ca", false}}) {
    SCOPED_TRACE(authority);
    // The file is rewritten before each round's checker is initialised, so each round trusts
    // exactly one authority for all hosts.
    vdktest::WriteFile(keys.Path() / "known_hosts",
                       "@cert-authority * " + vdktest::ReadFile(path(authority) + ".pub"));
    HostkeyChecker checker;
    checker.CheckHostIP = false;
    checker.UserKnownHostsFile = {path("known_hosts")};
    ASSERT_TRUE(checker.Init());
    std::string seen;
    auto callback = [&](const ssh::PublicKey& key) -> errors::Status {
      // Recorded before the verdict, so the certificate type can be checked in the rejected round
      // as well.
      seen = key.Type();
      auto status =
          checker.GetHostkeyStatus("127.0.0.1", netaddr::Addr::TCP("127.0.0.1", sshd.Port()), key);
      if (GetHostkeyPromptStatus(status.HostErr, status.AddrErr) != PromptKnown)
        return errors::Fail(errors::New("host key not known"));
      return {};
    };
    // The callback refers to checker and seen by reference, so both must outlive the handshake
    // made with these settings.
    auto settings = HostToClientConfig(kBackground, h, {}, nullptr, callback, nullptr, nullptr,
                                       nullptr, nullptr, false);
    ASSERT_TRUE(settings) << settings.error().Message();

    auto stream = vdktest_ssh::DialLoopback(sshd.Port());
    ASSERT_NE(stream, nullptr);
    // The host key callback runs during this call, so a refused key shows up as its error and
    // authentication is never reached.
    auto t = ssh::Transport::NewClient(kBackground, stream, settings->Transport);
    EXPECT_EQ(seen, "ecdsa-sha2-nistp256-cert-v01@openssh.com");
    if (!ok) {
      ASSERT_FALSE(t);
      EXPECT_TRUE(errors::Is(t.error(), ssh::ErrHostKeyRejected())) << t.error().Message();
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message() << "\n" << sshd.Log();
    EXPECT_EQ((*t)->Negotiated().CipherClientToServer, "aes256-gcm@openssh.com");
    EXPECT_EQ((*t)->Negotiated().Kex, "curve25519-sha256");
    auto auth = ssh::Authenticate(kBackground, **t, settings->Auth);
    ASSERT_TRUE(auth) << auth.error().Message() << "\n" << sshd.Log();
    EXPECT_EQ(auth->Method, "publickey");
  }
}

// Our own server, taking one password: sshd would need a real account's.
class PasswordServer {
 public:
  // The server side starts at once on its own thread and waits for Login to speak on the other end
  // of the pair. The password is moved into the task because the parameter is gone once the
  // constructor returns. The task's result is the user and method joined by a space, or an empty
  // string when the handshake or the authentication fails.
  explicit PasswordServer(std::string password) {
    auto [client, server] = vdktest_ssh::SocketPair();
    client_ = client;
    served_ = std::async(std::launch::async, [server, password = std::move(password)] {
      ssh::ServerConfig cfg;
      cfg.HostKeys = vdktest_ssh::HostKeys();
      auto t = ssh::Transport::NewServer(kBackground, server, cfg);
      if (!t) return std::string();
      ssh::ServerAuthConfig acfg;
      acfg.PasswordCallback = [&](const std::string&, const std::string& got) {
        return got == password ? ssh::AuthDecision::kSuccess : ssh::AuthDecision::kFailure;
      };
      auto r = ssh::ServeAuthentication(kBackground, **t, acfg);
      return r ? r->User + " " + r->Method : std::string();
    });
  }
  // Authenticates with settings; returns the client's result.
  errors::Result<ssh::ClientAuthResult> Login(const ClientSettings& s) {
    // Works on a copy, so the settings under test stay unchanged. The callback must be replaced
    // because Settings passes none; this one accepts any host key, as the test is about the
    // password.
    ssh::ClientConfig cfg = s.Transport;
    cfg.HostKeyCallback = [](const ssh::PublicKey&) { return errors::Status(); };
    auto t = ssh::Transport::NewClient(kBackground, client_, cfg);
    if (!t) return errors::Fail(t.error());
    auto r = ssh::Authenticate(kBackground, **t, s.Auth);
    (*t)->Close();
    return r;
  }
  // Waits for the server thread to finish. It may be called once per server, since get() uses up
  // the future.
  std::string Served() { return served_.get(); }

 private:
  std::shared_ptr<ssh::Stream> client_;
  std::future<std::string> served_;
};

TEST(EncryptedPasswordAuthOverriderTest, APasswordSealedByJwcryptoLogsIn) {
  REQUIRE_JWCRYPTO();
  auto key = crypto::GenerateRSAKeyPair(2048);
  ASSERT_TRUE(key);
  // Both texts hold the same password for the same key and differ only in the key-wrapping
  // algorithm. "good" uses the expected one; "oaep" serves as a text that must be refused later.
  nlohmann::json sealed = jose::testutil::Jwcrypto::Run(
      R"(
k = jwk.JWK.from_json(inp["pub"])
def seal(alg):
    t = jwe.JWE("correct horse", protected=json_encode({"alg": alg, "enc": "A256GCM"}))
    t.add_recipient(k)
    return t.serialize(compact=True)
print(json.dumps({"good": seal("RSA-OAEP-256"), "oaep": seal("RSA-OAEP")}))
)",
      {{"pub", jose::MarshalRSAPublicJWK(*key, "RSA-OAEP-256").value()}});
  ASSERT_TRUE(sealed.is_object());

  auto over = NewEncryptedPasswordAuthOverrider("vaulted", sealed["good"], *key);
  EXPECT_EQ(over->Type(), "password");
  conf::Host h = Block();
  // Leaves "password" out of the preferences, so the login can only succeed through the override's
  // method, which is added regardless of this list.
  h.PreferredAuthentications = conf::StringList{"publickey"};
  auto settings = Settings(h, {}, over);
  ASSERT_TRUE(settings) << settings.error().Message();
  PasswordServer server("correct horse");
  auto r = server.Login(*settings);
  ASSERT_TRUE(r) << r.error().Message();
  // The server saw "vaulted" and not the "alice" of the block, so the override's user name was the
  // one sent.
  EXPECT_EQ(server.Served(), "vaulted password");

  // The sealed text is opened at each call; the failures name their step.
  const nlohmann::json def = {{"alg", "RSA-OAEP-256"}, {"enc", "A256GCM"}, {"zip", "DEF"}};
  // The cases follow the three exits of the callback: an empty key is reported before any
  // decryption, a text with another algorithm counts as a parse failure, and a well-formed text
  // that does not open counts as a decryption failure.
  struct {
    std::shared_ptr<EncryptedPasswordAuthOverrider> over;
    std::string want;
  } failing[] = {
      {NewEncryptedPasswordAuthOverrider("u", sealed["good"], {}),
       "cannot decrypt encrypted password for SSH login: missing encryption key"},
      {NewEncryptedPasswordAuthOverrider("u", sealed["oaep"], *key),
       "could not parse encrypted password for SSH login: "},
      {NewEncryptedPasswordAuthOverrider("u", sealed["good"],
                                         crypto::GenerateRSAKeyPair(2048).value()),
       "could not decrypt encrypted password for SSH login: "},
      // Sealed to a key of another size, and a compressed payload that does
      // not inflate: well-formed messages that do not open are no parse
      // faults either.
      {NewEncryptedPasswordAuthOverrider("u", sealed["good"],
                                         crypto::GenerateRSAKeyPair(3072).value()),
       "could not decrypt encrypted password for SSH login: "},
      {NewEncryptedPasswordAuthOverrider(
           "u", jose::testutil::SealCompact(*key, def, "not a deflate stream"), *key),
       "could not decrypt encrypted password for SSH login: "},
  };
  for (const auto& f : failing) {
    // Building the method succeeds even with an empty key or a bad text; the error appears only
    // when the password callback is called.
    auto m = f.over->GetAuthMethod();
    ASSERT_TRUE(m);
    auto pw = m->Password();
    ASSERT_FALSE(pw);
    EXPECT_TRUE(pw.error().Message().starts_with(f.want)) << pw.error().Message();
  }
  // The same override already served the login above, so this shows that the sealed text can be
  // opened again.
  EXPECT_EQ(over->GetAuthMethod()->Password().value(), "correct horse");
}

}  // namespace
}  // namespace sshutils
