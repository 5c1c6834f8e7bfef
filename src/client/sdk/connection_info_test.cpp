// Connection information: the request body, the client key, and reading
// the answer's hops and credentials, against the fake service.
#include "client/sdk/connection_info.h"

#include <gtest/gtest.h>

#include "client/sdk/errors.h"
#include "client/sdk/fake_service_test_util.h"
#include "client/sdk/request.h"
#include "jose/jose.h"
#include "jose/jwcrypto_test_util.h"

namespace client::sdk {
namespace {

// Requests go to this exact path: the tests hang their answers on it and compare the sent target
// with it, so the fixture's client has to belong to team "acme".
const std::string kPath = "/v1/teams/acme/connection_info";

// The default server id has to match both the target id in Options and the map key the method is
// stored under. Fields not set here are still written, for instance "conditionals" as null and
// "short_text" as empty text.
UserAccessMethod Method(std::string credential, std::string server_id = "srv-1") {
  UserAccessMethod m;
  m.Identity = "root";
  m.AccessCredential = std::move(credential);
  m.ServerID = std::move(server_id);
  return m;
}

// Compares whole texts, so a member that moves, appears or vanishes fails the test even when its
// value is right.
TEST(ConnectionInfoOptionsForm, KeysInOrderWithTheirOmitRules) {
  // Default options show both omit rules at once: the two absent lists are written as null, while
  // the empty connection type, the empty method map, the key and the RDP file leave no trace.
  EXPECT_EQ(*ConnectionInfoOptions{}.MarshalJSON(), R"({"targets":null,"client_features":null})");

  ConnectionInfoOptions o;
  o.Targets = {TargetByServerID("b-1"), TargetByDNSName("web.example"), TargetByIP("10.0.0.5"),
               TargetByIP("2001:DB8:0:0:0:0:0:1"), TargetByIP("::ffff:10.0.0.6")};
  o.ClientFeatures = std::vector<std::string>{"gateways"};
  o.ConnectionType = "rdp";
  o.UserAccessMethods["srv-1"] = Method("rdp-broker-certificate");
  // Filled by position: address, port, resolution, fullscreen. Width and height are both int64_t,
  // so swapping 1920 and 1080 would still compile and only the text comparison would notice.
  o.RDPFile = RDPFileSettings{"10.0.0.5", 3389, RDPResolution{1920, 1080}, true};
  EXPECT_EQ(*o.MarshalJSON(),
            R"({"targets":[{"id":"b-1"},{"hostname":"web.example"},{"hostname":"10.0.0.5"},)"
            R"({"hostname":"2001:db8::1"},{"hostname":"10.0.0.6"}],"client_features":["gateways"],)"
            R"("connection_type":"rdp","user_access_methods":{"srv-1":{"identity":"root",)"
            R"("access_credential":"rdp-broker-certificate","short_text":"","server_id":"srv-1",)"
            R"("conditionals":null,"rule_ids":null,"resource_status":""}},)"
            R"("rdp_file":{"address":"10.0.0.5","port":3389,)"
            R"("resolution":{"width":1920,"height":1080},"fullscreen":true}})");

  // emplace() leaves a list that is present but empty, which is written as [] and not as the null
  // of an absent list. The lines after it empty the members that are dropped altogether.
  o.Targets.emplace();
  o.RDPFile->Resolution.reset();
  o.UserAccessMethods.clear();
  o.ConnectionType.clear();
  EXPECT_EQ(*o.MarshalJSON(),
            R"({"targets":[],"client_features":["gateways"],)"
            R"("rdp_file":{"address":"10.0.0.5","port":3389,"fullscreen":true}})");
}

// The tests send through the inherited client_, set replies by path with Respond or Answers, and
// look at the request that arrived through Last().
class ConnectionInfoTest : public testsupport::FakeServiceTest {
 protected:
  // The options of an SSH connection to srv-1 with the method given.
  ConnectionInfoOptions Options(std::vector<std::string> features, const char* credential) {
    ConnectionInfoOptions o;
    o.Targets = {TargetByServerID("srv-1")};
    o.ClientFeatures = std::move(features);
    o.ConnectionType = "ssh";
    // A null credential leaves the map empty, so no method can ask for a client key. The map key
    // repeats the target's id.
    if (credential != nullptr) o.UserAccessMethods["srv-1"] = Method(credential);
    return o;
  }
  // The "key" member the service received last, or null.
  nlohmann::json SentKey() {
    // Reads what went over the wire, not what the options hold. A member sent as null would look
    // the same as one not sent.
    auto body = nlohmann::json::parse(Last().body);
    return body.contains("key") ? body["key"] : nlohmann::json();
  }
};

// Both conditions have to hold: the feature alone, a password method alone, or the feature with a
// method of an unknown kind yields no key.
TEST_F(ConnectionInfoTest, ClientKeyOnlyWhenTheFeatureAndAMethodNeedIt) {
  const std::vector<std::string> with = {"gateways", "zdq-password-accounts"};
  const std::vector<std::string> without = {"gateways"};
  struct Case {
    const char* name;
    std::vector<std::string> features;
    const char* credential;  // null: no method
    // The expected outcome in three places at once: the private half in the answer, Key in the
    // options after the call, and "key" in the body sent.
    bool key;
  } cases[] = {
      {"feature and a password method", with, "encrypted-ssh-password", true},
      {"feature and an AD password method", with, "encrypted-ad-rdp-password", true},
      {"feature, no methods", with, nullptr, false},
      {"feature, certificate method", with, "ssh-certificate", false},
      {"password method without the feature", without, "encrypted-ssh-password", false},
      {"feature, unknown kind", with, "quantum-key", false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the call takes the options by reference and changes their
    // Key.
    ConnectionInfoOptions o = Options(c.features, c.credential);
    // A key the caller left there goes unless one is needed.
    o.Key = (*client_->teamKey->Get())->publicKey;
    // In the cases without a key, the preset team key has to be gone from both the options and the
    // body afterwards. The other cases must carry a public key labelled RS256.
    auto info = client_->ConnectionInfo({}, o);
    ASSERT_TRUE(info) << c.name << ": " << info.error().Message();
    EXPECT_EQ(info->ClientPrivateKey.has_value(), c.key) << c.name;
    EXPECT_EQ(o.Key.has_value(), c.key) << c.name;
    nlohmann::json sent = SentKey();
    EXPECT_EQ(!sent.is_null(), c.key) << c.name;
    if (c.key) {
      // nlohmann::json walks an object in sorted key order, so the list is alphabetical whatever
      // order was sent. Matching it exactly also proves that no private RSA member, such as "d",
      // leaves the client.
      std::vector<std::string> names;
      for (auto& [k, v] : sent.items()) names.push_back(k);
      EXPECT_EQ(names, (std::vector<std::string>{"alg", "e", "kty", "n"})) << c.name;
      EXPECT_EQ(sent["alg"], "RS256");
      EXPECT_EQ(sent["kty"], "RSA");
    }
    Seen s = Last();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, kPath);
    EXPECT_EQ(s.authorization, "Bearer tok");
  }
}

// Runs the full password path: the client sends its public key, the service seals to it, the hop
// names the credential, and the private key from the same answer opens it.
TEST_F(ConnectionInfoTest, SealedPasswordOpensWithTheReturnedPrivateKey) {
  REQUIRE_JWCRYPTO();
  // The service seals the password to the key the client sent, with an
  // independent JOSE implementation.
  Respond(kPath, [](const httplib::Request& req) -> Answer {
    auto body = nlohmann::json::parse(req.body);
    // Refusing a request without a key makes the call itself fail, so a missing key shows up at
    // the first assertion and not inside the script.
    if (!body.contains("key")) return {400, R"({"type":"bad_request","message":"no key"})"};
    // The script prints the compact JWE as a JSON string, so the result fits straight into
    // "encrypted_password". Its lines start at the left edge because Python gives indentation a
    // meaning.
    nlohmann::json sealed =
        jose::testutil::Jwcrypto::Run(R"(
key = jwk.JWK(**inp["key"])
t = jwe.JWE(inp["password"].encode("utf-8"),
            protected=json_encode({"alg": "RSA-OAEP-256", "enc": "A256GCM"}))
t.add_recipient(key)
print(json.dumps(t.serialize(compact=True)))
)",
                                      {{"key", body["key"]}, {"password", "s3cret pässword"}});
    // In nlohmann's brace lists, pairs that begin with a string become an object. The extra pair
    // of braces under "hops" is what makes an array with one hop.
    nlohmann::json answer = {
        {"hops",
         {{{"type", "ssh"}, {"hop_details", {{"address", "10.0.0.5"}, {"credential_key", "c1"}}}}}},
        {"credentials",
         {{"c1",
           {{"type", "ssh-password"},
            {"ssh_user_name", "root"},
            {"details", {{"username", "root"}, {"encrypted_password", sealed}}}}}}},
        {"metadata", {{"user_name", "ann"}}}};
    return {200, answer.dump()};
  });
  // The feature and the password method are both needed here; without either, no key would be sent
  // and the fake service would answer 400.
  ConnectionInfoOptions o = Options({"zdq-password-accounts"}, "encrypted-ssh-password");
  auto info = client_->ConnectionInfo({}, o);
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->ClientPrivateKey.has_value());
  ASSERT_TRUE(info->Hops.has_value());
  // The hop holds only the key "c1"; the credential itself is looked up in the answer under that
  // name.
  auto cred = info->GetSSHConnectionCred(info->Hops->at(0).GetCredentialKey());
  ASSERT_TRUE(cred) << cred.error().Message();
  // The type "ssh-password" decides which alternative the variant holds. A null pointer here would
  // mean the details were read as another kind.
  const auto* details = std::get_if<PasswordCredentialDetails>(&cred->Details);
  ASSERT_NE(details, nullptr);
  // Only the private half from this call fits, since each call that needs a key makes a new pair.
  // The "ä" in the password checks that its UTF-8 bytes survive.
  auto password = jose::Decrypt(details->EncryptedPassword, *info->ClientPrivateKey);
  ASSERT_TRUE(password) << password.error().Message();
  EXPECT_EQ(*password, "s3cret pässword");
}

TEST_F(ConnectionInfoTest, HopsAreReadByTheirExactType) {
  // The unknown member "future" has to be ignored. In the payload, 2.50, the 24-digit integer, the
  // escape and "b" before "a" are all things that parsing and writing again could change.
  Answers(kPath, {{200, R"({
    "hops": [
      {"type": "gateway", "hop_details": {"address": "gw:443", "credential_key": "g",
        "host_certificates": ["cert"], "client_trust_forward": {"target": "t", "user": "u"},
        "insecure_forward_agent_enabled": true, "encrypted_hops": "opaque", "mode": "tcp",
        "future": 1}},
      {"type": "ssh", "hop_details": {"address": "10.0.0.5", "ssh_port": 2222,
        "credential_key": "c1", "client_config_options": {"ServerAliveInterval": 30},
        "requires_broker_session": true, "broker_host_certs": ["b"]}},
      {"type": "rdp", "hop_details": {"type": "brokered", "address": "win", "credential_key": "r"}},
      {"type": "ssh", "hop_details": null}],
    "metadata": {"trace_id": "t-1", "warnings": ["look out"],
      "payload": {"b": [1, 2.50, "\u00e9"], "a": 123456789012345678901234}},
    "signed_rdp_file": {"signed_bytes": "AAEC/w=="}})"}});
  ConnectionInfoOptions o = Options({}, nullptr);
  auto info = client_->ConnectionInfo({}, o);
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_EQ(info->Hops->size(), 4u);
  const auto& hops = *info->Hops;
  EXPECT_EQ(hops[0].GetAddress(), "gw:443");
  EXPECT_EQ(hops[0].GetCredentialKey(), "g");
  // std::get throws when the variant holds another alternative, so each of these lines also checks
  // that the hop's type chose the right record.
  const auto& gw = std::get<GatewayConnectionHop>(hops[0].HopDetails);
  EXPECT_EQ(gw.Mode, "tcp");
  EXPECT_EQ(gw.ClientTrustForward.User, "u");
  EXPECT_TRUE(gw.InsecureForwardAgentEnabled);
  const auto& ssh = std::get<SSHConnectionHop>(hops[1].HopDetails);
  EXPECT_EQ(ssh.SSHPort, 2222);
  EXPECT_TRUE(ssh.RequiresBrokerSession);
  EXPECT_EQ(hops[2].GetAddress(), "win");
  // Two members are called "type" here: the outer one chooses the kind of hop, the one inside
  // "hop_details" is the kind of RDP access.
  EXPECT_EQ(std::get<RDPConnectionHop>(hops[2].HopDetails).RDPType.String(), "brokered");
  // An explicit null is accepted, whereas a hop with no "hop_details" member at all is an error,
  // as the bad-hop cases show.
  EXPECT_EQ(hops[3].GetAddress(), "") << "null details read as empty details";
  // The payload's tokens as the service wrote them, in its order.
  EXPECT_EQ(info->Metadata.Payload.Text,
            R"({"b":[1,2.50,"\u00e9"],"a":123456789012345678901234})");
  EXPECT_EQ(info->Metadata.Warnings, (std::vector<std::string>{"look out"}));
  ASSERT_TRUE(info->SignedRDPFile.has_value());
  // The length has to be given because the first byte is zero; without it the expected string
  // would end there and be empty.
  EXPECT_EQ(info->SignedRDPFile->SignedBytes, std::string("\x00\x01\x02\xff", 4));

  // Written back: hops in their plain form, bytes as base64, the payload
  // as received.
  auto written = info->MarshalJSON();
  ASSERT_TRUE(written) << written.error().Message();
  // The second writing is compared with the first, not with the service's text, because writing
  // drops unknown members and adds nulls for absent lists.
  ConnectionInfo again;
  ASSERT_TRUE(again.UnmarshalJSON(*written)) << *written;
  EXPECT_EQ(*again.MarshalJSON(), *written);
  EXPECT_NE(written->find(R"("signed_rdp_file":{"signed_bytes":"AAEC/w=="})"), std::string::npos)
      << *written;
  // Absent lists are written as null, but the broker port, being 0, is left out.
  EXPECT_NE(
      written->find(R"({"type":"rdp","hop_details":{"type":"brokered","address":"win",)"
                    R"("broker_host_certs":null,"ad_identities":null,"credential_key":"r"}})"),
      std::string::npos)
      << *written;
}

TEST_F(ConnectionInfoTest, ABadHopFailsTheWholeAnswerAndShowsNoPrivateKey) {
  struct Case {
    const char* hop;
    // A part of the message is enough. For the decoder's own errors that is just the JSON kind
    // that was found, such as "number" for a type of 7.
    std::string error;
  } cases[] = {
      {R"({"type":"SSH","hop_details":{}})",
       "cannot unmarshal connection hop: unknown hop type SSH"},
      {R"({"hop_details":{}})", std::string(kErrHopMissingType)},
      {R"({"Type":"ssh","hop_details":{}})", std::string(kErrHopMissingType)},
      {R"({"type":"ssh"})", std::string(kErrHopMissingDetails)},
      {R"({"type":7,"hop_details":{}})", "number"},
      {R"({"type":"ssh","hop_details":{"ssh_port":"22"}})", "string"},
      {R"("ssh")", "string"},
  };
  for (const Case& c : cases) {
    // The reply is a 200 with well-formed JSON, so the failure can come only from reading the hop.
    // The credential beside it carries a marker to look for in the error.
    Answers(kPath, {{200, std::string(R"({"hops":[)") + c.hop +
                              R"(],"credentials":{"c":{"details":{"private_key":"KEYBYTES"}}}})"}});
    ConnectionInfoOptions o = Options({}, nullptr);
    auto info = client_->ConnectionInfo({}, o);
    ASSERT_FALSE(info) << c.hop;
    const std::string msg = info.error().Message();
    EXPECT_NE(msg.find(c.error), std::string::npos) << c.hop << ": " << msg;
    EXPECT_EQ(msg.find("KEYBYTES"), std::string::npos) << msg;
    // The hop's error must arrive as a malformedResponseError, so that a caller can recognise a
    // bad answer by type and not by its text.
    EXPECT_NE(errors::As<malformedResponseError>(info.error()), nullptr) << msg;
  }
}

TEST(ConnectionCredentials, AccessorsReadAndCheckEachCredential) {
  ConnectionInfo info;
  // Reading succeeds although "garbage" has a number as its type and "time" an unreadable date;
  // these surface only when an accessor asks for them.
  ASSERT_TRUE(info.UnmarshalJSON(R"({"credentials":{
    "ssh-no-details": {"type": "ssh", "ssh_user_name": "root"},
    "legacy": {"ssh_user_name": "root", "details": {"username": "root", "certificate": "C"}},
    "empty-type": {"type": "", "details": {"private_key": "P"}},
    "pw-no-details": {"type": "ssh-password"},
    "pw-null-details": {"type": "ssh-password", "details": null},
    "rdp-pw": {"type": "rdp-password", "details": {"username": "u", "encrypted_password": "e"}},
    "rdp": {"type": "rdp", "details": {"server_username": "Administrator"}},
    "broker-rdp": {"type": "broker.rdp"},
    "broker": {"type": "broker", "details": {"type": "x", "certificate": "C"}},
    "smartcard": {"type": "adpasswordless"},
    "garbage": {"type": 5},
    "time": {"type": "ssh", "not_valid_after": "soon"}}})"));

  // Reading comes before the check of use. That is why "broker" asked for as SSH fails as an
  // unknown type, and "pw-no-details" gives the decoder's error even to the RDP accessor.
  struct Case {
    const char* key;
    const char* ssh;     // error text, or "" for success
    const char* rdp;     // the same for GetRDPConnectionCred
    const char* broker;  // the same for GetBrokerConnectionCred
  } cases[] = {
      {"ssh-no-details", "", "Invalid credential type for RDP connection: 'ssh'",
       R"(invalid credential type for broker connection: "ssh")"},
      {"legacy", "", "Invalid credential type for RDP connection: ''",
       R"(invalid credential type for broker connection: "")"},
      {"empty-type", "", "Invalid credential type for RDP connection: ''", "for broker"},
      {"pw-no-details", "unexpected end of JSON input", "unexpected end of JSON input",
       "for broker"},
      {"pw-null-details", "", "Invalid credential type for RDP connection: 'ssh-password'",
       "for broker"},
      {"rdp-pw", "Invalid credential type for SSH connection: 'rdp-password'", "", "for broker"},
      {"rdp", "Invalid credential type for SSH connection: 'rdp'", "", "for broker"},
      {"broker-rdp", "Invalid credential type for SSH connection: 'broker.rdp'", "", ""},
      {"broker", "unknown credential type broker", "unknown credential type broker", ""},
      {"smartcard", "unknown credential type adpasswordless",
       "unknown credential type adpasswordless", ""},
      {"garbage", "number", "number", "number"},
      {"time", "soon", "soon", "soon"},
      {"missing", "Invalid Credential Key: 'missing'", "Invalid Credential Key: 'missing'",
       "Invalid Credential Key: 'missing'"},
  };
  // A null err stands for success. The ASSERT inside returns from the lambda only, so the
  // remaining accessors and cases still run.
  auto check = [](const char* key, const char* what, const errors::Error* err, const char* want) {
    if (std::string_view(want).empty()) {
      EXPECT_EQ(err, nullptr) << key << " " << what << ": " << (err ? err->Message() : "");
    } else {
      ASSERT_NE(err, nullptr) << key << " " << what;
      EXPECT_NE(err->Message().find(want), std::string::npos)
          << key << " " << what << ": " << err->Message();
    }
  };
  for (const Case& c : cases) {
    auto ssh = info.GetSSHConnectionCred(c.key);
    // The pointer refers into the result, which therefore has to stay a named variable until check
    // returns.
    check(c.key, "ssh", ssh ? nullptr : &ssh.error(), c.ssh);
    auto rdp = info.GetRDPConnectionCred(c.key);
    check(c.key, "rdp", rdp ? nullptr : &rdp.error(), c.rdp);
    auto broker = info.GetBrokerConnectionCred(c.key);
    check(c.key, "broker", broker ? nullptr : &broker.error(), c.broker);
  }

  // This entry has no "type" member at all; it counts as the empty legacy type and its details are
  // read as an SSH certificate.
  auto legacy = info.GetSSHConnectionCred("legacy");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(std::get<SSHCertificateCredentialDetails>(legacy->Details).Certificate, "C");
  // A certificate credential without details gets empty certificate details, not an empty variant,
  // or std::get would throw here.
  auto bare = info.GetSSHConnectionCred("ssh-no-details");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<SSHCertificateCredentialDetails>(bare->Details).Username, "");
  auto rdp = info.GetRDPConnectionCred("rdp");
  EXPECT_EQ(std::get<RDPCredentialDetails>(rdp->Details).ServerUserName, "Administrator");
  EXPECT_EQ(info.GetBrokerConnectionCred("broker")->Details.Certificate, "C");

  // The broker-RDP reader checks no type and has its own message.
  EXPECT_TRUE(info.GetBrokerRDPCredential("rdp"));
  EXPECT_TRUE(info.GetBrokerRDPCredential("broker"));
  auto missing = info.GetBrokerRDPCredential("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "invalid credential key: nope");
}

TEST(ConnectionCredentials, UserNameIsRewrittenAndStoredBack) {
  ConnectionInfo info;
  ASSERT_TRUE(info.UnmarshalJSON(R"({"credentials":{
    "c": {"type": "ssh", "ssh_user_name": "root", "ssh_known_hosts": ["h k"],
          "not_valid_after": "2026-01-02T03:04:05Z", "details": {"username": "root"}},
    "r": {"type": "rdp-password", "details": {"username": "a", "encrypted_password": "E"}}}})"));
  for (const char* key : {"c", "r"}) {
    // The key is wrapped in std::string because comparing two char pointers would compare
    // addresses, not text.
    auto cred =
        std::string(key) == "c" ? info.GetSSHConnectionCred(key) : info.GetRDPConnectionCred(key);
    ASSERT_TRUE(cred) << key;
    // The user name lives in two places, the plain field and the details, and each has to be
    // changed. The credential is a copy, so nothing reaches the record until it is stored below.
    cred->SSHUserName = "alice";
    SetUsername(cred->Details, "alice");
    ASSERT_TRUE(std::string(key) == "c" ? info.SetSSHConnectionCred(key, *cred)
                                        : info.SetRDPConnectionCred(key, *cred));
  }
  auto c = info.GetSSHConnectionCred("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SSHUserName, "alice");
  EXPECT_EQ(std::get<SSHCertificateCredentialDetails>(c->Details).Username, "alice");
  // The known hosts, the time and the sealed password were not touched, so they have to come
  // through reading and writing unchanged.
  EXPECT_EQ(c->SSHKnownHosts, (std::vector<std::string>{"h k"}));
  EXPECT_EQ(*c->NotValidAfter.FormatRFC3339(), "2026-01-02T03:04:05Z");
  auto r = info.GetRDPConnectionCred("r");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<PasswordCredentialDetails>(r->Details).Username, "alice");
  EXPECT_EQ(std::get<PasswordCredentialDetails>(r->Details).EncryptedPassword, "E");

  BrokerCredential b;
  // The type has to be one that supports a broker, since the accessor checks it on the way back.
  // The times stay unset, and storing under the new key "b" must still succeed.
  b.Type = "broker";
  b.Details.Certificate = "BC";
  ASSERT_TRUE(info.SetBrokerConnectionCred("b", b));
  EXPECT_EQ(info.GetBrokerConnectionCred("b")->Details.Certificate, "BC");
}

TEST(ConnectionCredentials, CapabilitiesOfEachType) {
  // Matching is exact: "SSH" in capitals supports nothing, while the empty text counts as "ssh".
  // Only "broker.rdp" has two abilities, RDP and broker.
  struct Case {
    const char* type;
    bool ssh, rdp, broker;
  } cases[] = {
      {"ssh", true, false, false},          {"", true, false, false},
      {"ssh-password", true, false, false}, {"rdp", false, true, false},
      {"broker.rdp", false, true, true},    {"rdp-password", false, true, false},
      {"broker", false, false, true},       {"adpasswordless", false, false, true},
      {"SSH", false, false, false},         {"kerberos", false, false, false},
  };
  for (const Case& c : cases) {
    CredentialType t(c.type);
    EXPECT_EQ(t.SupportsSSH(), c.ssh) << c.type;
    EXPECT_EQ(t.SupportsRDP(), c.rdp) << c.type;
    EXPECT_EQ(t.SupportsBroker(), c.broker) << c.type;
  }
}

}  // namespace
}  // namespace client::sdk
