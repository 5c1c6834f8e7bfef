#include "azure/metadata/metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "azure/metadata/fabric/fabric.h"
#include "testing/http_test_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "utils/metadata/metadata.h"
#include "version/version.h"

namespace azure::metadata {
namespace {

using namespace std::chrono_literals;
namespace md = utils::metadata;

const bool kHostsClosed = vdktest::SetClosedMetadataHosts();

// An instance metadata service answering from a script of (status, body,
// delay) steps; the last step repeats.
class FakeIMDS {
 public:
  struct Step {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  explicit FakeIMDS(std::vector<Step> steps) : steps_(std::move(steps)) {
    server_.Server().Get("/metadata/instance",
                         [this](const httplib::Request& r, httplib::Response& w) {
                           size_t n = calls_++;
                           const Step& s = steps_[std::min(n, steps_.size() - 1)];
                           {
                             std::lock_guard lock(mu_);
                             last_ = r;
                           }
                           for (auto waited = 0ms; waited < s.delay && !release_; waited += 10ms) {
                             std::this_thread::sleep_for(10ms);
                           }
                           w.status = s.status;
                           w.set_content(s.body, "application/json");
                         });
    server_.Start();
    md::Settings st;
    st.AzureAgentDir = (agent_dir_.Path() / "absent").string();
    st.ResponseHeaderTimeout = 100ms;
    md::detail::SetSettings(st);
  }
  ~FakeIMDS() {
    release_ = true;
    server_.Stop();
    md::detail::SetSettings(md::Settings{});
  }
  // The guest agent's directory exists, with this window.
  void AgentInstalled(std::chrono::milliseconds window) {
    md::Settings st = md::CurrentSettings();
    st.AzureAgentDir = agent_dir_.Path().string();
    st.AzureRereadWindow = window;
    md::detail::SetSettings(st);
  }
  httplib::Request Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  vdktest::HttpTestServer server_;
  std::atomic<size_t> calls_{0};

 private:
  std::vector<Step> steps_;
  std::atomic<bool> release_{false};
  vdktest::TempDir agent_dir_;
  std::mutex mu_;
  httplib::Request last_;
};

TEST(DetectTest, TheHostVariableIsTrimmedAndTheRequestCarriesItsHeaders) {
  FakeIMDS imds({{200, R"({"compute":{"vmId":"v-1"}})"}});
  vdktest::ScopedEnv env("AZURE_METADATA_HOST", " \t" + imds.server_.HostPort() + "\n ");
  auto az = NewAzure(ctx::Background());
  ASSERT_TRUE(az.has_value());
  EXPECT_TRUE(az->OnAzure());
  httplib::Request r = imds.Last();
  EXPECT_EQ(r.get_param_value("api-version"), "2017-04-02");
  EXPECT_EQ(r.get_header_value("Metadata"), "true");
  EXPECT_EQ(r.get_header_value("User-Agent"),
            std::string(fabric::kAgentName) + "/" + version::Version());
  EXPECT_EQ(az->GetMetadata(ctx::Background()).value(), (Details{{"vmid", "v-1"}}));
}

TEST(DetectTest, ABlankHostVariableMeansTheDefaultAddress) {
  vdktest::ScopedEnv env("AZURE_METADATA_HOST", "  \t ");
  EXPECT_EQ(detail::metadataHost(), md::kAzureDefaultHost);
}

TEST(DetailsTest, ComputeMembersAndTheFirstAddressesFound) {
  struct Case {
    const char* name;
    const char* body;
    Details want;
  } cases[] = {
      {"no compute",
       R"({"network":{"interface":[{"ipv4":{"ipaddress":[{"privateIpAddress":"10.0.0.4","publicIpAddress":""}]}}]}})",
       {{"internal_ip_v4", "10.0.0.4"}}},
      {"a numeric vmSize is left out",
       R"({"compute":{"vmId":"v","vmSize":3,"location":"westeurope"}})",
       {{"location", "westeurope"}, {"vmid", "v"}}},
      {"addresses from two interfaces, keys in any case",
       R"({"compute":{"vmSize":"Standard_B1s"},"network":{"interface":[
           {"ipv4":{"ipAddress":[{"privateIpAddress":"","publicIpAddress":""},{"privateIpAddress":"10.0.0.4"}]}},
           {"IPv4":{"ipaddress":[{"privateIpAddress":"10.0.1.4","publicIpAddress":"203.0.113.7"}]}},
           {"ipv4":{"ipaddress":[{"publicIpAddress":"203.0.113.8"}]}}]}})",
       {{"external_ip_v4", "203.0.113.7"},
        {"internal_ip_v4", "10.0.0.4"},
        {"vm_size", "Standard_B1s"}}},
      {"null members", R"({"compute":null,"network":{"interface":null}})", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeIMDS imds({{200, tc.body}});
    vdktest::ScopedEnv env("AZURE_METADATA_HOST", imds.server_.HostPort());
    auto az = NewAzure(ctx::Background());
    ASSERT_TRUE(az.has_value());
    ASSERT_TRUE(az->OnAzure());
    auto d = az->GetMetadata(ctx::Background());
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(*d, tc.want);
  }
}

TEST(DetectTest, BadAnswersMeanNotDetectedAfterOneRequest) {
  struct Case {
    const char* name;
    FakeIMDS::Step step;
  } cases[] = {
      {"non-200", {500, "{}"}},
      {"garbage", {200, "{\"compute\":"}},
      {"wrong kinds", {200, R"({"network":{"interface":[{"macAddress":5}]}})"}},
      {"not an object", {200, "[1,2]"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeIMDS imds({tc.step});
    imds.AgentInstalled(5s);  // no re-read for these even with the agent
    vdktest::ScopedEnv env("AZURE_METADATA_HOST", imds.server_.HostPort());
    auto az = NewAzure(ctx::Background());
    ASSERT_TRUE(az.has_value());
    EXPECT_FALSE(az->OnAzure());
    EXPECT_EQ(imds.calls_, 1u);
    auto d = az->GetMetadata(ctx::Background());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), "Azure not detected");
  }
}

TEST(RereadTest, WithoutTheGuestAgentAFailedExchangeIsNotRepeated) {
  FakeIMDS imds({{200, "{}", 2000ms}});
  vdktest::ScopedEnv env("AZURE_METADATA_HOST", imds.server_.HostPort());
  auto az = NewAzure(ctx::Background());
  EXPECT_FALSE(az->OnAzure());
  EXPECT_EQ(imds.calls_, 1u);
}

TEST(RereadTest, WithTheGuestAgentASilentServiceIsAskedAgainUntilItAnswers) {
  FakeIMDS imds(
      {{200, "{}", 2000ms}, {200, "{}", 2000ms}, {200, R"({"compute":{"location":"x"}})"}});
  imds.AgentInstalled(20s);
  vdktest::ScopedEnv env("AZURE_METADATA_HOST", imds.server_.HostPort());
  auto az = NewAzure(ctx::Background());
  ASSERT_TRUE(az->OnAzure());
  EXPECT_EQ(imds.calls_, 3u);
  EXPECT_EQ(az->GetMetadata(ctx::Background()).value(), (Details{{"location", "x"}}));
}

TEST(RereadTest, A500DuringTheReReadsEndsThemAtOnce) {
  FakeIMDS imds({{200, "{}", 2000ms}, {500, ""}});
  imds.AgentInstalled(20s);
  vdktest::ScopedEnv env("AZURE_METADATA_HOST", imds.server_.HostPort());
  auto start = std::chrono::steady_clock::now();
  auto az = NewAzure(ctx::Background());
  // Far below the window: the 500 ended the re-reads, not the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(az->OnAzure());
  EXPECT_EQ(imds.calls_, 2u);
}

TEST(RereadTest, AnUnreachableServiceIsReReadUntilTheWindowCloses) {
  vdktest::TempDir agent;
  md::Settings st;
  st.AzureAgentDir = agent.Path().string();
  st.AzureRereadWindow = 150ms;
  md::detail::SetSettings(st);
  vdktest::ScopedEnv env("AZURE_METADATA_HOST", vdktest::ClosedLoopbackAddress());
  auto az = NewAzure(ctx::Background());
  EXPECT_FALSE(az->OnAzure());
  md::detail::SetSettings(md::Settings{});
}

TEST(RereadTest, TheCallersContextEndsTheDetection) {
  FakeIMDS imds({{200, "{}", 2000ms}});
  imds.AgentInstalled(60s);
  vdktest::ScopedEnv env("AZURE_METADATA_HOST", imds.server_.HostPort());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 300ms);
  auto az = NewAzure(c);
  EXPECT_FALSE(az->OnAzure());
}

}  // namespace
}  // namespace azure::metadata
