// The settings defaults, certificate parsing, server names from
// authorities, and SPIFFE IDs.
#include "utils/ugrpc/tls.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "utils/ugrpc/creds.h"

namespace utils::ugrpc {
namespace {

// Starts from a default Config and lets the callback change it, so a table row can set one field
// inside its initialiser and leave the rest unset.
Config Make(const std::function<void(Config&)>& set) {
  Config c;
  set(c);
  return c;
}

TEST(ApplyDefaultsTest, Table) {
  struct Case {
    const char* name;
    Config in;
    std::vector<std::string> protos;
    // Expected MinVersion, where 0 means still unset. The row capped at TLS 1.1 expects 0 because
    // a floor of 1.2 above that cap would leave no version to negotiate.
    uint16_t min;
  } cases[] = {
      {"empty", {}, {"h2"}, kVersionTLS12},
      {"h2 kept once",
       Make([](Config& c) {
         // "h2" is already offered, so the list must come back as it was, with no second entry.
         c.NextProtos = {"h2", "x"};
       }),
       {"h2", "x"},
       kVersionTLS12},
      {"h2 appended",
       Make([](Config& c) {
         c.NextProtos = {"x", "y"};
       }),
       {"x", "y", "h2"},
       kVersionTLS12},
      {"max 1.1: no min", Make([](Config& c) { c.MaxVersion = kVersionTLS11; }), {"h2"}, 0},
      {"max 1.2", Make([](Config& c) { c.MaxVersion = kVersionTLS12; }), {"h2"}, kVersionTLS12},
      {"min kept", Make([](Config& c) { c.MinVersion = kVersionTLS13; }), {"h2"}, kVersionTLS13},
      {"low min kept",
       Make([](Config& c) { c.MinVersion = kVersionTLS10; }),
       {"h2"},
       kVersionTLS10},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Config out = ApplyDefaults(&tc.in);
    EXPECT_EQ(out.NextProtos, tc.protos);
    EXPECT_EQ(out.MinVersion, tc.min);
    // No row sets suites, so the default list is expected for all of them.
    EXPECT_EQ(out.CipherSuites, DefaultCipherSuites());
  }
  EXPECT_EQ(ApplyDefaults(nullptr).NextProtos, std::vector<std::string>{"h2"});
  // A list that is not empty replaces the defaults whole: one code goes in and the same single
  // code comes out.
  Config suites = Make([](Config& c) { c.CipherSuites = {0xC02F}; });
  EXPECT_EQ(ApplyDefaults(&suites).CipherSuites, std::vector<uint16_t>{0xC02F});
  EXPECT_TRUE(suites.NextProtos.empty()) << "the given settings are not changed";
  for (uint16_t code : ForbiddenCipherSuites()) {
    EXPECT_EQ(std::count(DefaultCipherSuites().begin(), DefaultCipherSuites().end(), code), 0);
  }
}

TEST(ApplyDefaultsTest, PerClientHookResultGetsTheDefaultsFailuresPassUnchanged) {
  Config cfg;
  int calls = 0;
  // The counter is captured by reference, so calls made through the hook in the returned settings
  // still reach it.
  cfg.GetConfigForClient = [&](const ClientHello& h) -> errors::Result<std::optional<Config>> {
    calls++;
    // Success holding no Config, which the caller must be able to tell from the failure on the
    // next line.
    if (h.ServerName == "none") return std::optional<Config>();
    if (h.ServerName == "bad") return errors::Fail(errors::New("no such name"));
    return std::optional<Config>(Make([](Config& c) {
      c.NextProtos = {"x"};
      // With the maximum at 1.1 the hook's result must keep MinVersion 0, the same rule as for the
      // outer settings.
      c.MaxVersion = kVersionTLS11;
    }));
  };
  const Config out = ApplyDefaults(&cfg);
  auto got = out.GetConfigForClient({"a"});
  // Two layers are checked, the Result and then the optional inside it, because the lines below
  // dereference both.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->NextProtos, (std::vector<std::string>{"x", "h2"}));
  EXPECT_EQ((*got)->MinVersion, 0);
  EXPECT_EQ((*got)->CipherSuites, DefaultCipherSuites());
  auto none = out.GetConfigForClient({"none"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto bad = out.GetConfigForClient({"bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no such name");
  // One call for each of "a", "none" and "bad"; ApplyDefaults itself must not run the hook.
  EXPECT_EQ(calls, 3);
}

TEST(CertificateTest, FirstBlockOnlyAndClearErrors) {
  vdktest::TestCA ca;
  auto ck = ca.IssueClient("c");
  EXPECT_TRUE(UnmarshalX509Certificate(ck.cert_pem + "junk"));
  // A key after the certificate is ignored, while the table below has the key first and expects a
  // failure.
  EXPECT_TRUE(UnmarshalX509Certificate(ck.cert_pem + ck.key_pem));
  struct Case {
    std::string pem, want;
  } cases[] = {
      {"not pem at all", "no PEM block found"},
      {"", "no PEM block found"},
      {ck.key_pem + ck.cert_pem, "invalid PEM block type"},
  };
  for (const auto& tc : cases) {
    auto r = UnmarshalX509Certificate(tc.pem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.want);
  }
  // The PEM framing is right but the body is no certificate, so the error comes from parsing the
  // contents and not from finding the block.
  auto bad =
      UnmarshalX509Certificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("x509: malformed certificate"));

  // Both keys are well formed and come from the same CA; the pair fails only because d's key does
  // not belong to c's leaf.
  auto other = ca.IssueClient("d");
  auto mismatch = X509KeyPair(ck.cert_pem, other.key_pem);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Message().starts_with("tls: private key does not match public key"));
}

TEST(CredsTest, ServerNameFromAuthorityAndProtocolInfo) {
  // The port is dropped, an IPv6 address also loses its brackets, and a name without a port passes
  // unchanged.
  EXPECT_EQ(AuthorityHost("10.0.0.5:8443"), "10.0.0.5");
  EXPECT_EQ(AuthorityHost("[2001:db8::5]:8443"), "2001:db8::5");
  EXPECT_EQ(AuthorityHost("broker.test"), "broker.test");
  auto creds = NewTLSWithALPNDisabled(nullptr);
  EXPECT_EQ(creds->Info().SecurityProtocol, "tls");
  EXPECT_EQ(creds->Info().SecurityVersion, "1.2");
  creds->OverrideServerName("x.test");
  EXPECT_EQ(creds->Info().ServerName, "x.test");
  // A clone must carry the overridden name along.
  EXPECT_EQ(creds->Clone()->Info().ServerName, "x.test");
}

TEST(SPIFFETest, ExactlyOneValidURIName) {
  vdktest::TempDir dir;
  struct Case {
    std::string san;
    // Unset for two URI names even though the first alone would do, for a SPIFFE URI without a
    // path, for another scheme, and for a certificate with no URI name.
    std::optional<std::string> want;
  } cases[] = {
      {"URI:spiffe://example.org/ns/w", "spiffe://example.org/ns/w"},
      {"URI:spiffe://example.org/a,URI:https://example.org/b", std::nullopt},
      {"URI:spiffe://example.org", std::nullopt},
      {"URI:https://example.org/a", std::nullopt},
      {"DNS:example.org", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.san);
    auto pem = vdktest::OpensslSelfSigned(dir.Path(), "w", {"subjectAltName=" + tc.san}).cert_pem;
    auto cert = UnmarshalX509Certificate(pem);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(cert);
    EXPECT_EQ(SPIFFEIDOf(cert->get()), tc.want);
  }
}

}  // namespace
}  // namespace utils::ugrpc
