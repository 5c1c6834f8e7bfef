// Server-agent and gateway facts from a fake configuration and store.
#include <gtest/gtest.h>

#include "local/device/device_test_support.h"
#include "local/pki/fake_store.h"

namespace local::device {
namespace {

struct AgentFixture : DeviceFixture {
  AgentFixture() {
    MacTools();
    host->ifaces = {
        {{1, "lo0", {}}, {ParseIP("127.0.0.1")}, {}},
        {{4, "en0", {0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2d}},
         {ParseIP("fe80::1"), ParseIP("192.168.1.20"), ParseIP("10.0.0.5")},
         {}},
        {{5, "en1", {}}, {ParseIP("169.254.1.1"), ParseIP("2001:db8::1")}, {}},
    };
    cfg->Set("AltNames", std::vector<std::string>{"web", "web.internal"})
        .Set("Bastion", std::string("bastion.example"))
        .Set("CanonicalName", std::string("web-01"))
        .Set("Labels", std::map<std::string, std::string>{{"env", "prod"}, {"a", "<b>"}})
        .Set("SSHDPort", int64_t{22})
        .Set("BrokerAccessPort", int64_t{8800});
  }
  std::shared_ptr<MapAgentConfig> cfg = std::make_shared<MapAgentConfig>();
  std::shared_ptr<pki::FakeStore> store = std::make_shared<pki::FakeStore>();
};

// Everything in the document after "configuration", and the agent members
// before "quorvan_version".
std::string AgentParts(const std::string& json) {
  size_t names = json.find(",\"canonical_name\"");
  size_t version = json.find(",\"quorvan_version\"");
  size_t tail = json.find("},\"", json.find("\"configuration\""));
  return json.substr(names, version - names) + " ... " + json.substr(tail + 1);
}

TEST(AgentTest, ServerDocument) {
  AgentFixture f;
  f.cfg->Set("AccessInterface", std::string("en0"));
  auto d = f.NewDevice({f.cfg, f.store});
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeServer));
  auto json = d->JSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(json->starts_with(
      "{\"hostname\":\"fake-host\",\"bastion\":\"bastion.example\",\"canonical_name\""));
  EXPECT_EQ(AgentParts(*json),
            ",\"canonical_name\":\"web-01\",\"alt_names\":[\"web\",\"web.internal\"],"
            "\"access_address\":\"10.0.0.5\" ... "
            ",\"services\":[{\"type\":\"ssh\",\"port\":22},{\"type\":\"broker\",\"port\":8800}],"
            "\"labels\":{\"vdkd.a\":\"\\u003cb\\u003e\",\"vdkd.env\":\"prod\"}}");
  EXPECT_TRUE(f.Messages(slog::Level::kError).empty());
  // The store is only read in gateway mode.
  EXPECT_EQ(f.store->Gets(), 0);
  EXPECT_FALSE(d->Configuration.contains("host_certificate_pem"));
}

TEST(AgentTest, AccessInterfaceChoice) {
  struct Case {
    const char* name;
    std::string access_address;
    std::string access_interface;
    std::string want;
    const char* logged;
  };
  const Case cases[] = {
      {"configured address wins, interface not consulted", "203.0.113.7", "missing0", "203.0.113.7",
       nullptr},
      {"lowest global-unicast IPv4", "", "en0", "10.0.0.5", nullptr},
      {"only link-local and IPv6", "", "en1", "", nullptr},
      {"no such interface", "", "missing0", "", "AccessInterface: Error retrieving interface"},
      {"addresses unreadable", "", "lo0", "",
       "AccessInterface: Error retrieving addresses on interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentFixture f;
    f.host->ifaces[0].addrs_err = errors::New("permission denied");
    f.cfg->Set("AccessAddress", c.access_address).Set("AccessInterface", c.access_interface);
    auto d = f.NewDevice({f.cfg, nullptr});
    // The agent step alone: the base facts would stop at lo0's addresses.
    d->readRawConfig(GatherModeServer);
    EXPECT_EQ(d->AccessAddress, c.want);
    auto json = d->JSON();
    EXPECT_EQ(json->find("\"access_address\"") != std::string::npos, !c.want.empty());
    if (c.logged == nullptr) {
      EXPECT_TRUE(f.Messages(slog::Level::kError).empty());
      continue;
    }
    EXPECT_EQ(f.Messages(slog::Level::kError), std::vector<std::string>{c.logged});
    auto rec = f.Record(c.logged);
    EXPECT_EQ(rec->Find("accessInterface")->value.AsString(), c.access_interface);
    EXPECT_NE(rec->Find("error"), nullptr);
  }
}

TEST(AgentTest, ServicesAndLabels) {
  AgentFixture f;
  f.cfg->Set("DisableBroker", true)
      .Set("SSHDPort", int64_t{0})
      .Set("Labels", std::map<std::string, std::string>{});
  auto d = f.NewDevice({f.cfg, nullptr});
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeServer));
  auto json = d->JSON();
  EXPECT_TRUE(json->ends_with(",\"services\":[{\"type\":\"ssh\"}]}")) << *json;
}

TEST(AgentTest, ClientModeReadsNamesButNotInterfaceOrServices) {
  AgentFixture f;
  f.cfg->Set("AccessInterface", std::string("en0"));
  auto d = f.NewDevice({f.cfg, f.store});
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeClient));
  EXPECT_EQ(AgentParts(*d->JSON()),
            ",\"canonical_name\":\"web-01\",\"alt_names\":[\"web\",\"web.internal\"] ... "
            ",\"services\":null,"
            "\"labels\":{\"vdkd.a\":\"\\u003cb\\u003e\",\"vdkd.env\":\"prod\"}}");

  // A later gathering without a configuration keeps the agent members;
  // services are replaced every time.
  auto plain = f.NewDevice({nullptr, nullptr});
  plain->Bastion = "kept";
  plain->Services = {{"ssh", 22}};
  ASSERT_TRUE(plain->Gather(ctx::Background(), GatherModeClient));
  EXPECT_EQ(plain->Bastion, "kept");
  EXPECT_TRUE(plain->Services.empty());
}

TEST(GatewayTest, HostCertificate) {
  struct Case {
    const char* name;
    bool with_store;
    std::function<void(pki::FakeStore&)> fill;
    std::optional<std::string> cert;  // "host_certificate_pem" when gathered
    const char* failure;              // the gathering's error, if it fails
  };
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const Case cases[] = {
      {"no store", false, [](pki::FakeStore&) {}, std::nullopt, nullptr},
      {"no bucket", true, [](pki::FakeStore&) {}, std::nullopt, nullptr},
      {"empty key", true, [](pki::FakeStore& s) { s.AddBucket("gateway_host_credentials"); },
       std::nullopt, nullptr},
      {"certificate present", true,
       [&](pki::FakeStore& s) {
         ASSERT_TRUE(s.Set("gateway_host_credentials", "gateway_host_key", "KEY"));
         ASSERT_TRUE(s.Set("gateway_host_credentials", "gateway_host_cert", pem));
       },
       pem, nullptr},
      {"certificate missing", true,
       [](pki::FakeStore& s) {
         ASSERT_TRUE(s.Set("gateway_host_credentials", "gateway_host_key", "KEY"));
       },
       std::nullopt, "host cert is not set"},
      {"store fails", true, [](pki::FakeStore& s) { s.FailWith(errors::New("db closed")); },
       std::nullopt, "db closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentFixture f;
    c.fill(*f.store);
    auto d = f.NewDevice({f.cfg, c.with_store ? f.store : nullptr});
    auto st = d->Gather(ctx::Background(), GatherModeGateway);
    if (c.failure != nullptr) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.failure);
      EXPECT_EQ(f.Messages(slog::Level::kError),
                (std::vector<std::string>{"YBX Gateway Listener PKI detection failed",
                                          "Darwin base detection failed"}));
      EXPECT_TRUE(f.spans->Failed("device.gateway_host_creds", c.failure));
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(f.Messages(slog::Level::kError).empty());
    ASSERT_TRUE(f.spans->Find("device.gateway_host_creds").has_value());
    if (c.cert) {
      EXPECT_EQ(ConfigJSON(*d, "host_certificate_pem"),
                *jsonw::Encode(jsonw::Value(*c.cert), jsonw::KeyOrder::kDeclared));
    } else {
      EXPECT_FALSE(d->Configuration.contains("host_certificate_pem"));
    }
    // No services and no access interface outside server mode.
    EXPECT_TRUE(d->Services.empty());
  }
}

}  // namespace
}  // namespace local::device
