// The connection-information records, their hops and credentials, and the
// cloud instance facts: one-ofs that pick their variant by the keys of the
// object, and the presence rules particular to these records.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/cloud_info.h"
#include "apiclient/gen/connection_info.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/utils/utils.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::Held;
using testutil::Written;

constexpr const char* kHops[] = {"GatewayHop", "RDPHop", "SSHHop"};
constexpr const char* kCreds[] = {"BrokerCredentialDetails", "PasswordCredentialDetails",
                                  "RDPCredentialDetails", "SSHCredentialDetails"};
constexpr const char* kClouds[] = {"AWSInstanceDetails", "AzureInstanceDetails",
                                   "GCEInstanceDetails"};

// What each variant writes, filled and empty, must read back as that
// variant alone and be written again unchanged.
template <class T, size_t N>
void ExpectReadsBackAs(const T& written, const char* want, const char* const (&names)[N]) {
  const std::string text = Written(written);
  SCOPED_TRACE(text);
  T back;
  ASSERT_EQ(ErrorText(back.UnmarshalJSON(text)), "");
  EXPECT_EQ(Held(back, names), want);
  EXPECT_EQ(Written(back), text);
}

TEST(HopDetails, EachVariantsOwnOutputReadsBackAsThatVariant) {
  GatewayHop gw;
  gw.SetAddress("gw.example:7234")
      .SetCredentialKey("gw")
      .SetHostCertificates({"cert"})
      .SetInsecureForwardAgentEnabled(true)
      .SetEncryptedHops("opaque")
      .SetMode("proxy")
      .SetGatewayId("g1");
  RDPHop rdp;
  rdp.SetType("rdp").SetAddress("10.0.0.1").SetBrokerPort(3389).SetCredentialKey("rk");
  SSHHop ssh;
  ssh.SetAddress("10.0.0.2")
      .SetSshPort(22)
      .SetCredentialKey("sk")
      .SetClientConfigOptions(
          std::map<std::string, jsonw::Value>{{"ForwardAgent", jsonw::Value(true)}});
  for (const auto& [details, want] :
       std::initializer_list<std::pair<ConnectionHopHopDetails, const char*>>{
           {{.GatewayHop = gw}, "GatewayHop"},
           {{.GatewayHop = GatewayHop{}}, "GatewayHop"},
           {{.RDPHop = rdp}, "RDPHop"},
           {{.RDPHop = RDPHop{}}, "RDPHop"},
           {{.SSHHop = ssh}, "SSHHop"},
           {{.SSHHop = SSHHop{}}, "SSHHop"},
       }) {
    ExpectReadsBackAs(details, want, kHops);
  }
}

TEST(CredentialDetails, EachVariantsOwnOutputReadsBackAsThatVariant) {
  PasswordCredentialDetails pw;
  pw.SetUsername("u").SetEncryptedPassword("enc").SetBrokerCredentialDetails(
      PasswordCredentialDetailsBrokerCredentialDetails{}.SetPrivateKey("k"));
  SSHCredentialDetails ssh;
  ssh.SetUsername("u").SetPublicKey("pub").SetPrivateKey("priv").SetFingerprintSet(
      SSHCredentialDetailsFingerprintSet{}.SetSha256Fingerprint("SHA256:x"));
  for (const auto& [details, want] :
       std::initializer_list<std::pair<CredentialDetails, const char*>>{
           {{.BrokerCredentialDetails = BrokerCredentialDetails{}.SetFingerprint("f")},
            "BrokerCredentialDetails"},
           {{.BrokerCredentialDetails = BrokerCredentialDetails{}}, "BrokerCredentialDetails"},
           {{.PasswordCredentialDetails = pw}, "PasswordCredentialDetails"},
           {{.PasswordCredentialDetails = PasswordCredentialDetails{}},
            "PasswordCredentialDetails"},
           {{.RDPCredentialDetails = RDPCredentialDetails{}.SetServerUsername("Administrator")},
            "RDPCredentialDetails"},
           {{.RDPCredentialDetails = RDPCredentialDetails{}}, "RDPCredentialDetails"},
           {{.SSHCredentialDetails = ssh}, "SSHCredentialDetails"},
           {{.SSHCredentialDetails = SSHCredentialDetails{}}, "SSHCredentialDetails"},
       }) {
    ExpectReadsBackAs(details, want, kCreds);
  }
}

TEST(CloudInstanceDetails, EachVariantsOwnOutputReadsBackAsThatVariant) {
  AWSInstanceDetails aws;
  aws.SetInstanceId("i-1").SetNetworks({}).SetPublicIpV4("");
  GCEInstanceDetails gce;
  gce.SetInstanceId("1").SetProjectId("p").SetZoneId("z").SetNetwork("n");
  for (const auto& [details, want] :
       std::initializer_list<std::pair<CloudInfoInstanceDetails, const char*>>{
           {{.AWSInstanceDetails = aws}, "AWSInstanceDetails"},
           {{.AWSInstanceDetails = AWSInstanceDetails{}}, "AWSInstanceDetails"},
           {{.AzureInstanceDetails = AzureInstanceDetails{}.SetVmid("")}, "AzureInstanceDetails"},
           // Nothing set writes {}, which only the Azure record fits.
           {{.AzureInstanceDetails = AzureInstanceDetails{}}, "AzureInstanceDetails"},
           {{.GCEInstanceDetails = gce}, "GCEInstanceDetails"},
           {{.GCEInstanceDetails = GCEInstanceDetails{}}, "GCEInstanceDetails"},
       }) {
    ExpectReadsBackAs(details, want, kClouds);
  }
}

// No object can fit two variants of these one-ofs: for each pair, one
// variant always writes a key the other does not read.
template <class T>
void ExpectNoObjectFitsTwoVariants() {
  const OneOfDesc& d = T::OneOfDescriptor();
  ASSERT_TRUE(d.fit_by_keys) << d.name;
  auto reads = [](const RecordDesc& r, std::string_view key) {
    for (const FieldDesc& f : r.fields) {
      if (key == f.key) return true;
    }
    return false;
  };
  auto required_within = [&](const RecordDesc& a, const RecordDesc& b) {
    for (const FieldDesc& f : a.fields) {
      if (f.always && !reads(b, f.key)) return false;
    }
    return true;
  };
  for (size_t i = 0; i < d.variants.size(); ++i) {
    for (size_t k = i + 1; k < d.variants.size(); ++k) {
      const RecordDesc& a = d.variants[i].record();
      const RecordDesc& b = d.variants[k].record();
      ASSERT_FALSE(a.base || b.base);
      EXPECT_FALSE(required_within(a, b) && required_within(b, a)) << a.name << " " << b.name;
    }
  }
}

TEST(TrialByKeys, NoObjectFitsTwoVariants) {
  ExpectNoObjectFitsTwoVariants<ConnectionHopHopDetails>();
  ExpectNoObjectFitsTwoVariants<CredentialDetails>();
  ExpectNoObjectFitsTwoVariants<CloudInfoInstanceDetails>();
}

constexpr const char* kHopNoMatch =
    "data failed to match schemas in oneOf(ConnectionHopHopDetails)";
constexpr const char* kCredNoMatch = "data failed to match schemas in oneOf(CredentialDetails)";
constexpr const char* kCloudNoMatch =
    "data failed to match schemas in oneOf(CloudInfoInstanceDetails)";

TEST(TrialByKeys, ObjectsThatFitNoVariantStayWholeAndOtherValuesFail) {
  struct Case {
    Golden g;
    const char* held;
  };
  for (
      const Case& c : std::initializer_list<Case>{
          // A key no variant reads, or a variant's required key missing.
          {{R"({"address":"a","credential_key":"k","extra":1})", "",
            R"({"address":"a","credential_key":"k","extra":1})"},
           "Unknown"},
          // A number where every variant reads text.
          {{R"({"address":5})", "", R"({"address":5})"}, "Unknown"},
          // Keys match ignoring letter case, as reading does.
          {{R"({"ADDRESS":"a","ssh_port":22,"credential_key":null,"client_config_options":{},)"
            R"("requires_broker_session":false,"broker_port":0,"broker_credential_key":null,)"
            R"("broker_host_certs":[]})",
            "",
            R"({"address":"a","broker_credential_key":null,"broker_host_certs":[],"broker_port":0,)"
            R"("client_config_options":{},"credential_key":null,"requires_broker_session":false,)"
            R"("ssh_port":22})"},
           "SSHHop"},
          {{"null", "", testutil::kNoDataWritten}, ""},
          {{"[]", kHopNoMatch, testutil::kNoDataWritten}, ""},
          {{R"("text")", kHopNoMatch, testutil::kNoDataWritten}, ""},
          {{"7", kHopNoMatch, testutil::kNoDataWritten}, ""},
          {{"true", kHopNoMatch, testutil::kNoDataWritten}, ""},
      }) {
    auto v = CheckGolden<ConnectionHopHopDetails>(c.g);
    EXPECT_EQ(Held(v, kHops), c.held) << c.g.input;
  }
  auto cred = CheckGolden<CredentialDetails>(
      {R"({"certificate":1,"username":2})", "", R"({"certificate":1,"username":2})"});
  EXPECT_EQ(Held(cred, kCreds), "Unknown");
  CheckGolden<CredentialDetails>({"[1]", kCredNoMatch, testutil::kNoDataWritten});
  CheckGolden<CloudInfoInstanceDetails>({R"("aws")", kCloudNoMatch, testutil::kNoDataWritten});
  // The shared key alone fits neither AWS nor GCE, and Azure does not read it.
  auto cloud = CheckGolden<CloudInfoInstanceDetails>(
      {R"({"instance_id":"i"})", "", R"({"instance_id":"i"})"});
  EXPECT_EQ(Held(cloud, kClouds), "Unknown");
}

constexpr const char* kGatewayJSON =
    R"({"address":"gw","client_trust_forward":{"target":"t","user":"u"},"credential_key":"g",)"
    R"("encrypted_hops":"e","gateway_id":"id","host_certificates":["c"],)"
    R"("insecure_forward_agent_enabled":false,"mode":"m"})";
constexpr const char* kSSHJSON =
    R"({"address":"s","broker_credential_key":null,"broker_host_certs":null,"broker_port":0,)"
    R"("client_config_options":{"a":[1,"x"]},"credential_key":"s","requires_broker_session":true,)"
    R"("ssh_port":2222})";

std::string Cred(const char* details) {
  return std::string(R"({"details":)") + details +
         R"(,"not_valid_after":"2026-01-02T00:00:00Z","not_valid_before":"2026-01-01T00:00:00Z",)"
         R"("ssh_user_name":"alice","type":"t"})";
}

TEST(ConnectionInfoResponse, AnAnswerWithEveryKindOfHopAndCredentialReadsBackAsWritten) {
  const std::string answer =
      std::string(R"({"credentials":{"b":)") +
      Cred(R"({"certificate":"c","fingerprint":"f","private_key":"k"})") + R"(,"p":)" +
      Cred(R"({"encrypted_password":"e","username":"u"})") + R"(,"r":)" +
      Cred(R"({"certificate":"c","fingerprint":"f","private_key":"k","server_username":"a"})") +
      R"(,"s":)" +
      Cred(
          R"({"certificate":"c","fingerprint_set":{"md5_fingerprint":"m","sha256_fingerprint":"s"},)"
          R"("private_key":"k","public_key":"p","username":"u"})") +
      R"(},"hops":[{"hop_details":)" + kGatewayJSON + R"(,"type":"gateway"},{"hop_details":)" +
      kSSHJSON +
      R"(,"type":"ssh"}],"metadata":{"payload":{},"target_project_name":"","target_server_name":"",)"
      R"("team_id":"","team_name":"","trace_id":"","user_id":"","user_name":"","warnings":null},)"
      R"("signed_rdp_file":{}})";
  ConnectionInfoResponse r;
  ASSERT_EQ(ErrorText(Unmarshal(answer, r)), "");
  EXPECT_EQ(Written(r), answer);
  ASSERT_EQ(r.GetHops().size(), 2u);
  EXPECT_EQ(Held(r.GetHops()[0].GetHopDetails(), kHops), "GatewayHop");
  EXPECT_EQ(Held(r.GetHops()[1].GetHopDetails(), kHops), "SSHHop");
  const auto creds = r.GetCredentials();
  EXPECT_EQ(Held(creds.at("b").GetDetails(), kCreds), "BrokerCredentialDetails");
  EXPECT_EQ(Held(creds.at("p").GetDetails(), kCreds), "PasswordCredentialDetails");
  EXPECT_EQ(Held(creds.at("r").GetDetails(), kCreds), "RDPCredentialDetails");
  EXPECT_EQ(Held(creds.at("s").GetDetails(), kCreds), "SSHCredentialDetails");
  EXPECT_TRUE(r.HasSignedRdpFile());
}

TEST(ConnectionInfoResponse, DecodingReportsTheFirstOneOfErrorInTheText) {
  const std::string bad_cred = R"({"credentials":{"c":{"details":[]}},"hops":[{"hop_details":1}]})";
  const std::string bad_hop = R"({"hops":[{"hop_details":1}],"credentials":{"c":{"details":[]}}})";
  ConnectionInfoResponse r;
  EXPECT_EQ(ErrorText(Unmarshal(bad_cred, r)), kCredNoMatch);
  EXPECT_EQ(ErrorText(Unmarshal(bad_hop, r)), kHopNoMatch);
}

TEST(ConnectionRecords, PresenceRulesParticularToTheseRecords) {
  // hop_details null: an empty one-of and no error; the hop then cannot be written.
  CheckGolden<ConnectionHop>({R"({"hop_details":null,"type":"x"})", "", testutil::kNoDataWritten});
  // The signed RDP file keeps only its presence; a string there fails.
  CheckGolden<ConnectionInfoResponse>(
      {R"({"signed_rdp_file":{"a":1}})", "",
       R"({"credentials":null,"hops":null,"metadata":{"payload":{},"target_project_name":"",)"
       R"("target_server_name":"","team_id":"","team_name":"","trace_id":"","user_id":"",)"
       R"("user_name":"","warnings":null},"signed_rdp_file":{}})"});
  ConnectionInfoResponse r;
  EXPECT_FALSE(Unmarshal(R"({"signed_rdp_file":"x"})", r));
  EXPECT_EQ(Written(ConnectionInfoResponseSignedRdpFile{}), "{}");
  // ssh_known_hosts is required and nullable: written only when present.
  const std::string details = R"({"encrypted_password":"e","username":"u"})";
  const std::string bare = Cred(details.c_str());
  CheckGolden<Credential>({bare.c_str(), "", bare.c_str()});
  std::string with_null = bare;
  with_null.insert(1, R"("ssh_known_hosts":null,)");
  auto c = CheckGolden<Credential>({with_null.c_str(), "", bare.c_str()});
  EXPECT_FALSE(c.GetSshKnownHostsOk().second);
  std::string empty = bare;
  empty.insert(empty.size() - 1, R"(,"ssh_known_hosts":[])");
  std::string empty_written = bare;
  empty_written.insert(empty_written.find(R"(,"ssh_user_name")"), R"(,"ssh_known_hosts":[])");
  CheckGolden<Credential>({empty.c_str(), "", empty_written.c_str()});
  // A required nullable key is written null when unset or null.
  RDPHop rdp;
  ASSERT_TRUE(Unmarshal(R"({"credential_key":null})", rdp));
  EXPECT_TRUE(rdp.GetCredentialKeyOk().second);
  EXPECT_EQ(rdp.GetCredentialKey(), "");
  EXPECT_EQ(Written(RDPHop{}),
            R"({"ad_identities":null,"address":"","broker_host_certs":null,"broker_port":0,)"
            R"("credential_key":null,"type":""})");
  // Requests: a never-set list is null, an absent optional map reference null.
  ConnectionInfoRequest req;
  req.SetConnectionType("ssh");
  EXPECT_EQ(Written(req), R"({"connection_type":"ssh","targets":null})");
  req.SetUserAccessMethods(std::nullopt).SetClientFeatures({});
  EXPECT_EQ(
      Written(req),
      R"({"client_features":[],"connection_type":"ssh","targets":null,"user_access_methods":null})");
  EXPECT_EQ(Written(HopTarget{}.SetHostname("h")), R"({"hostname":"h"})");
  EXPECT_EQ(Written(EntitlementFields{}), R"({"admin":false})");
  CheckGolden<RDPFileSettings>(
      {R"({"port":2147483648})", "json: cannot unmarshal*", R"({"port":0})"});
}

TEST(ConnectionRecords, SecretsOfAConnectionAnswerAreMaskedInDumps) {
  const std::string masked = utils::MaskSecrets(
      R"({"details":{"private_key":"-----BEGIN","encrypted_password":"enc","username":"u"}})");
  EXPECT_EQ(masked.find("BEGIN"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("enc\""), std::string::npos) << masked;
  EXPECT_NE(masked.find("\"u\""), std::string::npos) << masked;
}

}  // namespace
}  // namespace apiclient
