/*
 * Tests the wire-server client in two ways: the parsers directly on document texts, and the whole
 * fetch against FakeWireServer on loopback. The fake points the client at itself through the
 * settings' port and shortens the retry waits, then restores the defaults when destroyed.
 * SharedConfig and Endpoint build the documents that both ways use.
 */
#include "azure/metadata/fabric/fabric.h"

#include <gtest/gtest.h>

#include "testing/http_test_server.h"
#include "utils/metadata/metadata.h"

namespace azure::metadata::fabric {
namespace {

using namespace std::chrono_literals;
namespace md = utils::metadata;

// A namespace-scope initialiser, so the call is made at start-up and not inside a test.
const bool kHostsClosed = vdktest::SetClosedMetadataHosts();

// The "other" instance comes first and has an SSH endpoint, so a parser that ignored the
// incarnation would return 10.9.9.9. The instance argument changes only the incarnation: "vm_IN_7"
// then matches no Instance.
std::string SharedConfig(const std::string& endpoints, const std::string& instance = "vm_IN_0") {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<SharedConfig version="1.0.0.0"><Incarnation number="1" instance=")" +
         instance + R"(" guid="{x}" />
<Instances>
  <Instance id="other" address="10.9.9.9"><InputEndpoints>
    <Endpoint loadBalancedPublicAddress="198.51.100.1:22" /></InputEndpoints></Instance>
  <Instance id="vm_IN_0" address="10.0.0.4"><InputEndpoints>)" +
         endpoints + R"(</InputEndpoints></Instance>
</Instances></SharedConfig>)";
}

std::string Endpoint(const std::string& addr) {
  return "<Endpoint loadBalancedPublicAddress=\"" + addr + "\" />";
}

// In the first case port 443 is skipped and 3389 wins over the later 22, so document order decides
// and not the port. A host name on port 22 ends the search with no virtual address.
TEST(SharedConfigTest, TheMatchingInstanceGivesItsAddresses) {
  struct Case {
    std::string name, doc;
    std::optional<std::string> dynamic, virt;
  } cases[] = {
      {"first ssh or rdp endpoint wins",
       SharedConfig(Endpoint("203.0.113.1:443") + Endpoint("203.0.113.2:3389") +
                    Endpoint("203.0.113.3:22")),
       "10.0.0.4", "203.0.113.2"},
      {"endpoints that do not split are skipped",
       SharedConfig(Endpoint("nonsense") + Endpoint("203.0.113.3:22")), "10.0.0.4", "203.0.113.3"},
      {"a public host that is no address", SharedConfig(Endpoint("host.example:22")), "10.0.0.4",
       std::nullopt},
      {"no matching instance", SharedConfig(Endpoint("203.0.113.3:22"), "vm_IN_7"), std::nullopt,
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = detail::parseSharedConfig(tc.doc);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->DynamicIPv4, tc.dynamic);
    EXPECT_EQ(m->VirtualIPv4, tc.virt);
  }
}

TEST(SharedConfigTest, EveryTruncationIsAnErrorOrAnAnswerNeverACrash) {
  std::string doc = SharedConfig(Endpoint("203.0.113.2:3389"));
  // Feeds each proper prefix of the document to the parser. The results are dropped, since a
  // prefix may be either an error or an answer.
  for (size_t n = 0; n < doc.size(); ++n) (void)detail::parseSharedConfig(doc.substr(0, n));
  EXPECT_EQ(detail::parseSharedConfig("").error().Message(), "EOF");
  EXPECT_FALSE(detail::parseSharedConfig("<a><b></a>").has_value());
  EXPECT_FALSE(detail::parseVersions("<x").has_value());
  EXPECT_FALSE(detail::parseGoalState("not xml").has_value());
}

// A wire server on loopback, reached through the settings' port.
class FakeWireServer {
 public:
  // The handlers are registered before Start; the settings follow it, because they need the port
  // the server was given.
  FakeWireServer() {
    server_.Server().Get("/", [this](const httplib::Request& r, httplib::Response& w) {
      agent_ = r.get_header_value("x-ms-agent-name");
      w.status = versions_status_;
      w.set_content(versions_, "text/xml");
    });
    // The goal state's URL is put together when the request arrives, by which time the server's
    // port is known.
    server_.Server().Get("/machine/", [this](const httplib::Request& r, httplib::Response& w) {
      EXPECT_EQ(r.get_param_value("comp"), "goalstate");
      w.set_content(
          "<GoalState><Container><RoleInstanceList><RoleInstance><Configuration><SharedConfig>http:"
          "//" +
              server_.HostPort() +
              "/shared?x=1</SharedConfig></Configuration></RoleInstance></RoleInstanceList>"
              "</Container></GoalState>",
          "text/xml");
    });
    server_.Server().Get("/shared", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(SharedConfig(Endpoint("203.0.113.2:3389")), "text/xml");
    });
    server_.Start();
    md::Settings s;
    s.WireServerPort = server_.Port();
    // Millisecond waits keep the test of repeated failures short.
    s.WireFirstWait = s.WireLongestWait = 1ms;
    md::detail::SetSettings(s);
  }
  // The settings are process-wide, so the defaults must be back before another test runs.
  ~FakeWireServer() { md::detail::SetSettings(md::Settings{}); }

  // Preferred names only the newer version, so the check passes only if Supported is read.
  std::string versions_ =
      "<Versions><Preferred><Version>2015-04-05</Version></Preferred><Supported>"
      "<Version>2015-04-05</Version><Version>2012-11-30</Version></Supported></Versions>";
  int versions_status_ = 200;
  std::string agent_;
  vdktest::HttpTestServer server_;
};

// The addresses come out only if the version list, the goal state and the shared configuration are
// each fetched and parsed in turn. The recorded agent name shows that the client's headers were
// sent.
TEST(FetchTest, ReadsTheAddressesThroughTheThreeDocuments) {
  FakeWireServer wire;
  auto m = FetchMetadataFromIP(ctx::Background(), "127.0.0.1");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->DynamicIPv4, "10.0.0.4");
  EXPECT_EQ(m->VirtualIPv4, "203.0.113.2");
  EXPECT_EQ(wire.agent_, kAgentName);
}

TEST(FetchTest, VersionCheckFailures) {
  {
    FakeWireServer wire;
    // A 404 is not reported as a failed fetch: it reaches the version parser as an empty document,
    // hence "EOF".
    wire.versions_status_ = 404;
    auto m = FetchMetadataFromIP(ctx::Background(), "127.0.0.1");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), "failed to unmarshal response: EOF");
  }
  {
    FakeWireServer wire;
    // A newer version alone does not do, since the wanted one must be listed exactly.
    wire.versions_ = "<Versions><Supported><Version>2015-04-05</Version></Supported></Versions>";
    auto m = FetchMetadataFromIP(ctx::Background(), "127.0.0.1");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), "fabric version 2012-11-30 is not compatible");
  }
  {
    FakeWireServer wire;
    // Unlike the 404, a 503 ends as a fetch failure, and the message names the URL with the fake's
    // port.
    wire.versions_status_ = 503;
    auto m = FetchMetadataFromIP(ctx::Background(), "127.0.0.1");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), "failed to fetch versions: timed out while fetching \"http://" +
                                       wire.server_.HostPort() + "/?comp=versions\"");
  }
}

// Both functions fail without contacting a server, so no fake is needed.
TEST(PlatformTest, AddressAndVMIDAreNotFoundOnThisSystem) {
  auto addr = GetFabricAddress(ctx::Background());
  ASSERT_FALSE(addr.has_value());
  EXPECT_EQ(addr.error().Message(), "GetFabricAddress not supported on this os: linux");
  auto id = GetVMID(ctx::Background());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(), "GetVMID not supported on this os: linux");
}

}  // namespace
}  // namespace azure::metadata::fabric
