#include "local/device/cloud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "aws/metadata/metadata.h"
#include "base64/base64.h"
#include "gce/metadata/metadata.h"
#include "local/device/device_test_support.h"
#include "testing/http_test_server.h"
#include "testing/scoped_env.h"
#include "utils/metadata/metadata.h"

namespace local::device {
namespace {

using namespace std::chrono_literals;
namespace md = utils::metadata;

// Every test binary of this package gathers in the server and gateway
// modes somewhere; none may reach a real metadata address.
const bool kHostsClosed = vdktest::SetClosedMetadataHosts();

// One loopback server per provider, each answering canned bodies by path
// (with the query) and 404 otherwise.
class CloudFakes {
 public:
  struct Fake {
    Fake() {
      server.Server().Get(".*", [this](const httplib::Request& r, httplib::Response& w) {
        std::string key = r.path;
        if (!r.params.empty()) {
          key += "?";
          for (const auto& [k, v] : r.params) key += k + "=" + v + ";";
        }
        if (flavored) w.set_header("Metadata-Flavor", "Google");
        std::lock_guard lock(mu);
        auto it = answers.find(key);
        if (it == answers.end()) {
          w.status = 404;
          return;
        }
        w.status = it->second.first;
        w.set_content(it->second.second, "text/plain");
      });
      server.Server().Put(".*",
                          [](const httplib::Request&, httplib::Response& w) { w.status = 405; });
      server.Start();
    }
    void Answer(const std::string& key, std::string body, int status = 200) {
      std::lock_guard lock(mu);
      answers[key] = {status, std::move(body)};
    }
    vdktest::HttpTestServer server;
    std::mutex mu;
    std::map<std::string, std::pair<int, std::string>> answers;
    bool flavored = false;
  };

  CloudFakes() {
    gce.flavored = true;
    Reset();
  }
  ~CloudFakes() {
    env_.clear();
    Reset();
  }
  // Points the clients at the fakes named; the others stay at a closed port.
  void Use(bool use_gce, bool use_aws, bool use_azure) {
    env_.clear();
    std::string closed = vdktest::ClosedLoopbackAddress();
    env_.emplace_back("GCE_METADATA_HOST", use_gce ? gce.server.HostPort() : closed);
    env_.emplace_back("AWS_METADATA_HOST", use_aws ? aws.server.HostPort() : closed);
    env_.emplace_back("AZURE_METADATA_HOST", use_azure ? azure.server.HostPort() : closed);
    Reset();
  }
  static void Reset() {
    ::aws::metadata::detail::Reset();
    ::gce::metadata::detail::Reset();
  }

  Fake gce, aws, azure;

 private:
  std::deque<vdktest::ScopedEnv> env_;
};

std::string Cloud(const std::optional<CloudInfo>& info) {
  if (!info) return "null";
  return jsonw::Encode(info->ToJSON(), jsonw::KeyOrder::kDeclared).value();
}

TEST(DetectTest, ClientModeAsksNothing) {
  DeviceFixture f;
  CloudFakes fakes;
  fakes.Use(true, true, true);
  for (GatherMode m : {GatherModeClient, GatherModeUnset, GatherMode{9}}) {
    EXPECT_FALSE(detail::DetectCloudInfo(ctx::Background(), m).has_value());
  }
  auto d = f.NewDevice();
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeClient));
  EXPECT_EQ(d->JSON().value().find("\"cloud\""), std::string::npos);
  EXPECT_EQ(fakes.gce.server.Total() + fakes.aws.server.Total() + fakes.azure.server.Total(), 0);
}

TEST(DetectTest, NothingAnsweringGivesNoCloudAndNoWarning) {
  DeviceFixture f;
  CloudFakes fakes;
  fakes.Use(false, false, false);
  for (GatherMode m : {GatherModeServer, GatherModeGateway}) {
    EXPECT_EQ(Cloud(detail::DetectCloudInfo(ctx::Background(), m)), "null");
  }
  EXPECT_TRUE(f.Messages(slog::Level::kWarn).empty());
  EXPECT_TRUE(f.spans->Find("device.cloud.info").has_value());
}

TEST(DetectTest, AnAWSInstanceWithoutSignaturesOrPublicAddress) {
  DeviceFixture f;
  CloudFakes fakes;
  fakes.Use(false, true, false);
  const std::string doc =
      R"({"instanceId":"i-9","accountId":"42","instanceType":"t3","availabilityZone":"eu-1a","region":"eu-1"})";
  fakes.aws.Answer("/latest/meta-data/instance-id", "i-9");
  fakes.aws.Answer(std::string(aws::metadata::kIdentityDocumentPath), doc);
  fakes.aws.Answer(std::string(aws::metadata::kIdentitySignaturePath), "", 500);
  fakes.aws.Answer(std::string(aws::metadata::kPKCS7SignaturePath), "pk\x01");
  std::string macs(aws::metadata::kMACsPath);
  fakes.aws.Answer(macs, "0a:01/");
  fakes.aws.Answer(macs + "0a:01/local-ipv4s", "10.0.0.1");
  auto info = detail::DetectCloudInfo(ctx::Background(), GatherModeServer);
  EXPECT_EQ(
      Cloud(info),
      R"({"provider":"aws","instance_details":{"account_id":"42","availability_zone":"eu-1a",)"
      R"("identity_document":")" +
          base64::EncodeStd(doc) +
          R"(","identity_signature":null,"instance_id":"i-9","instance_type":"t3",)"
          R"("networks":[{"mac":"0a:01","addresses":["10.0.0.1"]}],)"
          R"("pkcs7_identity_signature":"cGsB","region":"eu-1"}})");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->CanAutoEnroll());
  EXPECT_TRUE(f.Messages(slog::Level::kWarn).empty());

  fakes.aws.Answer(std::string(aws::metadata::kPublicIPv4Path), "203.0.113.9\n");
  auto again = detail::DetectCloudInfo(ctx::Background(), GatherModeGateway);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(Cloud(again).find(R"("public_ip_v4":"203.0.113.9")"), std::string::npos);
}

TEST(DetectTest, AGCEInstanceWithoutIdentityGivesAnEmptyToken) {
  DeviceFixture f;
  CloudFakes fakes;
  fakes.Use(true, false, false);
  const std::string v1 = "/computeMetadata/v1/";
  fakes.gce.Answer(v1 + "instance/id", "77");
  fakes.gce.Answer(v1 + "project/project-id", "proj");
  fakes.gce.Answer(v1 + "instance/zone", "projects/1/zones/eu-b");
  fakes.gce.Answer(v1 + "instance/network-interfaces/0/ip", "10.2.0.3");
  fakes.gce.Answer(v1 + "instance/network-interfaces/0/network", "projects/1/networks/default");
  fakes.gce.Answer(v1 + "instance/network-interfaces/0/access-configs/0/external-ip", "");
  auto info = detail::DetectCloudInfo(ctx::Background(), GatherModeServer);
  EXPECT_EQ(Cloud(info),
            R"({"provider":"gce","instance_details":{"instance_id":"77","instance_identity":"",)"
            R"("internal_ip":"10.2.0.3","network":"projects/1/networks/default",)"
            R"("project_id":"proj","zone_id":"eu-b"}})");
  EXPECT_EQ(f.Messages(slog::Level::kInfo),
            std::vector<std::string>{std::string(detail::kMsgNoGCEIdentity)});

  fakes.gce.Answer(v1 + "instance/service-accounts/default/identity?audience=" +
                       std::string(detail::kGCEIdentityAudience) + ";format=full;",
                   "tok");
  fakes.gce.Answer(v1 + "instance/network-interfaces/0/access-configs/0/external-ip",
                   "198.51.100.4");
  auto with = Cloud(detail::DetectCloudInfo(ctx::Background(), GatherModeServer));
  EXPECT_NE(with.find(R"("instance_identity":"tok")"), std::string::npos) << with;
  EXPECT_NE(with.find(R"("external_ip":"198.51.100.4")"), std::string::npos) << with;
}

TEST(DetectTest, AnAzureInstanceThroughTheInstanceService) {
  DeviceFixture f;
  CloudFakes fakes;
  fakes.Use(false, false, true);
  fakes.azure.Answer("/metadata/instance?api-version=2017-04-02;",
                     R"({"compute":{"vmId":"v-1","location":"westeurope"}})");
  auto info = detail::DetectCloudInfo(ctx::Background(), GatherModeGateway);
  EXPECT_EQ(Cloud(info),
            R"({"provider":"azure","instance_details":{"location":"westeurope","vmid":"v-1"}})");
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->CanAutoEnroll());
}

TEST(DetectTest, AFailingProbeIsWarnedAboutAndTheOthersStillCount) {
  DeviceFixture f;
  CloudFakes fakes;
  fakes.Use(true, true, false);
  fakes.aws.Answer("/latest/meta-data/instance-id", "i-9");  // then no document
  // GCE is on, but its first read fails.
  auto info = detail::DetectCloudInfo(ctx::Background(), GatherModeServer);
  EXPECT_FALSE(info.has_value());
  auto warns = f.Messages(slog::Level::kWarn);
  EXPECT_EQ(warns, (std::vector<std::string>{"cloud detection error", "cloud detection error"}));
  std::set<std::string> clouds;
  for (const auto& r : f.logs->Records()) {
    if (r.level != slog::Level::kWarn) continue;
    ASSERT_NE(r.Find("cloud"), nullptr);
    ASSERT_NE(r.Find("error"), nullptr);
    clouds.insert(r.Find("cloud")->value.String());
  }
  EXPECT_EQ(clouds, (std::set<std::string>{"aws", "gce"}));
}

TEST(DetectCloudTest, TheFirstAnswerWinsAndSlowerProbesAreStoppedAndJoined) {
  DeviceFixture f;
  std::atomic<bool> slow_ended{false};
  std::vector<detail::cloudInfoDetector> probes = {
      {"slow",
       [&](const ctx::Context& c) -> errors::Result<detail::CloudDetails> {
         c.WaitFor(1h);
         slow_ended = true;
         return errors::Fail(c.Err());
       }},
      {"none",
       [](const ctx::Context&) -> errors::Result<detail::CloudDetails> {
         return errors::Fail(errCloudNotPresent());
       }},
      {"fast",
       [](const ctx::Context&) -> errors::Result<detail::CloudDetails> {
         return detail::CloudDetails{{"b", 2}, {"a", "x"}};
       }},
  };
  auto info = detail::DetectCloud(ctx::Background(), probes);
  EXPECT_TRUE(slow_ended);
  EXPECT_EQ(Cloud(info), R"({"provider":"fast","instance_details":{"a":"x","b":2}})");
  EXPECT_TRUE(f.Messages(slog::Level::kWarn).empty());
}

TEST(DetectCloudTest, TheCallersContextEndsTheWait) {
  std::vector<detail::cloudInfoDetector> probes = {
      {"slow", [](const ctx::Context& c) -> errors::Result<detail::CloudDetails> {
         c.WaitFor(1h);
         return errors::Fail(c.Err());
       }}};
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 100ms);
  EXPECT_FALSE(detail::DetectCloud(c, probes).has_value());
}

TEST(CloudInfoTest, AutoEnrolmentAndTheAttributeAccessorByProvider) {
  struct Case {
    std::string provider;
    bool auto_enroll;
    const char* accessor_error;  // null: an accessor
  } cases[] = {{"aws", true, "cloud-metadata: aws not implemented"},
               {"gce", true, nullptr},
               {"azure", false, "cloud-metadata: azure not implemented"},
               {"GCE", false, "cloud-metadata: GCE not implemented"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.provider);
    DeviceFixture f;
    auto d = f.NewDevice();
    d->Cloud = CloudInfo{tc.provider};
    EXPECT_EQ(d->CanAutoEnroll(), tc.auto_enroll);
    auto md = d->Cloud->CloudMetadata();
    if (tc.accessor_error) {
      ASSERT_FALSE(md.has_value());
      EXPECT_EQ(md.error().Message(), tc.accessor_error);
      EXPECT_NE(errors::As<cloudNotImplementedError>(md.error()), nullptr);
      EXPECT_EQ(d->CloudMetadata(), nullptr);
    } else {
      EXPECT_NE(d->CloudMetadata(), nullptr);
    }
  }
  DeviceFixture f;
  auto none = f.NewDevice();
  EXPECT_FALSE(none->CanAutoEnroll());
  EXPECT_EQ(none->CloudMetadata(), nullptr);
}

TEST(CloudInfoTest, GCEAttributesComeFromTheInstanceBeforeTheProject) {
  CloudFakes fakes;
  fakes.Use(true, false, false);
  const std::string v1 = "/computeMetadata/v1/";
  fakes.gce.Answer(v1 + "instance/attributes/both", "instance");
  fakes.gce.Answer(v1 + "project/attributes/both", "project");
  fakes.gce.Answer(v1 + "project/attributes/proj", "project only");
  fakes.gce.Answer(v1 + "instance/attributes/empty", "");
  fakes.gce.Answer(v1 + "project/attributes/empty", "from project");
  auto md = CloudInfo{"gce"}.CloudMetadata().value();
  EXPECT_EQ(md->Get(ctx::Background(), "both").value(), "instance");
  EXPECT_EQ(md->Get(ctx::Background(), "proj").value(), "project only");
  EXPECT_EQ(md->Get(ctx::Background(), "empty").value(), "from project");
  auto missing = md->Get(ctx::Background(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "metadata: GCE metadata \"project/attributes/nope\" not defined");
}

}  // namespace
}  // namespace local::device
