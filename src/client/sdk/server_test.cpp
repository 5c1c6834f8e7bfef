/*
 * Checks the server record, its known_hosts lines and the listing filter, mostly without I/O.
 * Generated records are parsed from JSON text and converted, so the tests start from the same form
 * that the service sends. Selectors are parsed from text in the same way, then followed into the
 * filter and on into the request's fields. One test runs a real sshd and ssh client to show that
 * the lines are accepted in practice, and is skipped where sshd is not installed.
 */
#include "client/sdk/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/gen/teams_api.h"
#include "client/sdk/server_filter.h"
#include "process/process.h"
#include "testing/files.h"
#include "testing/sshd_server.h"
#include "text/text.h"

namespace client::sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Holds just type and base64, without options or comment, so it equals the key part that
// KnownHosts is expected to write.
constexpr char kEd25519Key[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

// A parse failure is recorded with EXPECT and does not stop the caller, which then goes on with
// whatever the record holds.
apiclient::Server GeneratedServer(std::string_view json) {
  apiclient::Server s;
  auto st = apiclient::Unmarshal(json, s);
  EXPECT_TRUE(st) << st.error().Message();
  return s;
}

TEST(ServerTest, ConvertsWithoutCloudFactsToEmptyTextsAndAnEmptyDetailsObject) {
  Server s = NewServerFromZDQServer(GeneratedServer(
      R"({"id":"s1","hostname":"web","project_id":"p9","cloud_provider":null,"state":"ACTIVE"})"));
  EXPECT_EQ(s.CloudProvider, "");
  EXPECT_EQ(s.InstanceID, "");
  ASSERT_TRUE(s.RawInstanceDetails);
  EXPECT_TRUE(s.RawInstanceDetails->empty());
  auto json = s.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, HasSubstr(R"("instance_details":{})"));
  // "p9" occurs only as the project id in the input, so its absence shows that the id was not
  // carried over.
  EXPECT_THAT(*json, ::testing::Not(HasSubstr("p9")));
}

TEST(ServerTest, ConvertsAwsDetailsIntoAPlainObjectBeforeGce) {
  Server s = NewServerFromZDQServer(GeneratedServer(R"({
    "cloud_provider": "aws", "instance_id": "i-1",
    "instance_details": {"_type": "aws", "account_id": "123", "availability_zone": "eu-west-1a",
                         "instance_id": "i-1", "instance_type": "t3.micro"}})"));
  EXPECT_EQ(s.CloudProvider, "aws");
  EXPECT_EQ(s.InstanceID, "i-1");
  ASSERT_TRUE(s.RawInstanceDetails);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *s.RawInstanceDetails) keys.push_back(k);
  // ElementsAre checks the order as well as the names, and fails on an extra key.
  EXPECT_THAT(keys, ElementsAre("_type", "account_id", "availability_zone", "instance_id",
                                "instance_type"));
}

TEST(ServerTest, WritesEveryKeyInDeclarationOrderAndReadsItBack) {
  Server s;
  s.ID = "s1";
  s.Hostname = "web";
  s.Services = std::vector<std::string>{"ssh"};
  // The fraction and the offset are chosen to show how a time is written: .500 comes out as .5,
  // and +01:00 is kept, not turned into UTC.
  s.LastSeen = *timestamp::Parse("2024-03-05T14:07:09.500+01:00");
  s.Managed = true;
  auto json = s.MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  // The whole text is compared, so a renamed, moved or missing key fails here. "instance_details"
  // is null because this Server was built by hand; a converted one would give {}.
  EXPECT_EQ(*json,
            R"({"team_name":"","id":"s1","project_name":"","hostname":"web","alt_names":null,)"
            R"("bastion":"","canonical_name":"","access_address":"","os":"","os_type":"",)"
            R"("services":["ssh"],"vdkd_version":"","registered_at":"0001-01-01T00:00:00Z",)"
            R"("last_seen":"2024-03-05T14:07:09.5+01:00","cloud_provider":"",)"
            R"("ssh_host_keys":null,"broker_host_certs":null,"instance_details":null,)"
            R"("state":"","managed":true,"labels":null,"instance_id":"",)"
            R"("deleted_at":"0001-01-01T00:00:00Z"})");

  Server back;
  // substr(1) cuts the opening brace, so that an unknown key can be put in front of the stored
  // ones. Reading must pass over it and still fill the rest, which the second writing proves.
  ASSERT_TRUE(back.UnmarshalJSON(R"({"future_key":1,)" + json->substr(1)));
  auto again = back.MarshalJSON();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *json);

  EXPECT_FALSE(back.UnmarshalJSON(R"({"managed":"yes"})"));
  // Every truncation of a stored server fails cleanly.
  for (size_t n = 0; n < json->size(); ++n) {
    Server cut;
    EXPECT_FALSE(cut.UnmarshalJSON(std::string_view(*json).substr(0, n))) << n;
  }
}

TEST(ServerTest, KnownHostsWritesOneLinePerKeyWithoutOptionsOrComment) {
  Server s;
  // One entry has a trailing comment and the other a leading option. Both must come down to the
  // same line.
  s.SSHHostKeys = std::vector<std::string>{std::string(kEd25519Key) + " root@web",
                                           "no-pty " + std::string(kEd25519Key)};
  auto lines = s.KnownHosts({"a", "b"});
  ASSERT_TRUE(lines) << lines.error().Message();
  const std::string want = "a,b " + std::string(kEd25519Key) + "\n";
  EXPECT_THAT(*lines, ElementsAre(want, want));

  auto unnamed = s.KnownHosts({});
  ASSERT_TRUE(unnamed);
  // With no names the line starts with the blank that separates names from key.
  EXPECT_EQ(unnamed->front(), " " + std::string(kEd25519Key) + "\n");

  EXPECT_TRUE(Server{}.KnownHosts({"a"})->empty());

  // Two good keys come before this one, so the failure shows that a single bad entry fails the
  // whole call and that no partial list is returned.
  s.SSHHostKeys->push_back("ssh-ed25519 not-base64");
  EXPECT_FALSE(s.KnownHosts({"a"}));
}

TEST(ServerTest, KnownHostsRefusesNamesThatWouldTrustOtherHosts) {
  Server s;
  s.SSHHostKeys = std::vector<std::string>{kEd25519Key};
  for (std::string bad : {"a b", "a\nb", "a,b", "*.example.com", "web?", "!web", "@revoked", "#web",
                          "|1|c2FsdA==|aGFzaA==", "a\tb", "a\rb"}) {
    // The bad name comes second, after a valid one, to show that names past the first are checked
    // too.
    auto lines = s.KnownHosts({"good", bad});
    ASSERT_FALSE(lines) << bad;
    EXPECT_TRUE(errors::Is(lines.error(), ErrUnsafeKnownHostsName())) << bad;
    // The error prints the name with %q, so the expected text must be quoted as well: the line
    // feed in "a\nb" appears in the message in escaped form.
    EXPECT_THAT(lines.error().Message(), HasSubstr(text::Quote(bad)));
  }
  // Brackets, colons and dots have no special role in the check, so a host with a port and plain
  // IPv4 and IPv6 addresses pass.
  EXPECT_TRUE(s.KnownHosts({"[web.example.com]:2222", "10.0.0.1", "fe80::1"}));
}

TEST(ServerTest, KnownHostsLinesFromARealSshdsHostKeyLetSshConnectStrictly) {
  if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "sshd is not installed";
  vdktest::SshdServer sshd;
  ASSERT_NO_FATAL_FAILURE(sshd.Start());

  Server s;
  s.SSHHostKeys = std::vector<std::string>{sshd.HostPublicKey()};
  // The first name has the "[host]:port" form, under which ssh looks up a host on a port other
  // than 22. The second shows that a further name on the line does no harm.
  auto lines = s.KnownHosts({"[127.0.0.1]:" + std::to_string(sshd.Port()), "web"});
  ASSERT_TRUE(lines) << lines.error().Message();
  ASSERT_EQ(lines->size(), 1u);
  // The file has to be written before ssh starts, since the client reads the host key from it.
  vdktest::WriteFile(sshd.KnownHostsPath(), lines->front());

  process::Command cmd;
  cmd.name = "ssh";
  cmd.args = sshd.ClientArgs();
  cmd.args.push_back("echo connected");
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  // The time limit keeps a hanging ssh from blocking the test run; it ends after 60 seconds at the
  // latest.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto out = process::Run(c, std::move(cmd));
  cancel();
  ASSERT_TRUE(out) << out.error().Message() << "\n" << sshd.Log();
  // stdout and stderr have sinks of their own, so warnings that ssh writes to stderr do not
  // disturb this exact comparison.
  EXPECT_EQ(out->out, "connected\n");
}

// Text that does not parse fails the test and yields an empty selector, so the caller can go on
// without reading a missing value.
labels::Selector SelectorOf(std::string_view text) {
  auto s = labels::Parse(text);
  EXPECT_TRUE(s) << text;
  return s ? *s : labels::Selector();
}

TEST(ServerFilterTest, MapsEqualitiesAndProjectSetsFromTheSelector) {
  ServerFilter f = NewServerFilterFromSelectors(SelectorOf("project_name=web"));
  EXPECT_THAT(f.ProjectName, ElementsAre("web"));

  f =
      NewServerFilterFromSelectors(SelectorOf("project_name in (b,a),state==OFF,hostname=h,"
                                              "cloud_provider=aws,instance_details.instance_id=i-1,"
                                              "instance_details.zone=z"));
  // The names are compared without regard to order, so the test does not depend on how the
  // selector sorts "(b,a)".
  EXPECT_THAT(f.ProjectName, ::testing::UnorderedElementsAre("a", "b"));
  EXPECT_EQ(f.State, "OFF");
  EXPECT_EQ(f.Hostname, "h");
  EXPECT_EQ(f.CloudProvider, "aws");
  ASSERT_TRUE(f.InstanceDetails);
  EXPECT_EQ(*f.InstanceDetails,
            (std::map<std::string, std::string>{{"instance_id", "i-1"}, {"zone", "z"}}));

  // Inequalities, label keys and existence tests are left to the service.
  f = NewServerFilterFromSelectors(SelectorOf("state!=ACTIVE,labels.env=prod,hostname"));
  EXPECT_TRUE(f.State.empty() && f.Hostname.empty() && !f.InstanceDetails);
  // None of the three requirements sets a field, yet the filter is not zero, because the selector
  // itself is kept.
  EXPECT_FALSE(f.IsZero());

  f = NewServerFilterFromSelectors(labels::Selector());
  EXPECT_TRUE(f.Selector && f.Selector->Empty());
  EXPECT_FALSE(f.IsZero());
  EXPECT_TRUE(ServerFilter{}.IsZero());
}

TEST(ServerFilterTest, WithOffsetReplacesOnlyTheOffset) {
  ServerFilter f = NewServerFilterFromSelectors(SelectorOf("state=ACTIVE"));
  f.Count = 25;
  ServerFilter g = f.WithOffset("abc");
  EXPECT_EQ(g.Offset, "abc");
  EXPECT_EQ(g.Count, 25);
  EXPECT_EQ(g.State, "ACTIVE");
  // The original must be unchanged, since WithOffset works on a copy.
  EXPECT_EQ(f.Offset, "");
}

TEST(ServerFilterTest, SetsOnlyTheQueryValuesThatAreAskedFor) {
  ServerFilter f = NewServerFilterFromSelectors(
      SelectorOf("project_name in (a,b),instance_details.zone=z,instance_details.instance_id=i-1"));
  f.Count = 50;
  f.Offset = "o1";
  f.IncludeLabels = true;
  // The request starts out empty and is never executed; its fields are read directly, so no client
  // or server is needed.
  apiclient::ApiListServersRequest r = setToZDQServersRequest({}, f);
  EXPECT_EQ(r.projectName, "a");
  EXPECT_EQ(r.instanceId, "i-1");
  EXPECT_EQ(r.selector, f.Selector->String());
  EXPECT_EQ(r.count, 50);
  EXPECT_EQ(r.offset, "o1");
  EXPECT_EQ(r.includeLabels, true);
  // These were not asked for and must stay absent, not be sent as empty values.
  EXPECT_FALSE(r.hostname || r.state || r.cloudProvider || r.altNamesContains);

  r = setToZDQServersRequest({},
                             NewServerFilterFromSelectors(SelectorOf("instance_details.zone=z")));
  // A detail other than instance_id sets no parameter of its own.
  EXPECT_FALSE(r.instanceId);
  r = setToZDQServersRequest({}, NewServerFilterFromSelectors(labels::Selector()));
  // An empty selector adds no query value, although IsZero counts it as something asked for.
  EXPECT_FALSE(r.selector || r.count || r.offset || r.includeLabels);
}

}  // namespace
}  // namespace client::sdk
