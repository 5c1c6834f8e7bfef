#include "gce/metadata/metadata.h"

#include <gtest/gtest.h>

#include "testing/http_test_server.h"
#include "testing/scoped_env.h"

namespace gce::metadata {
namespace {

const bool kHostsClosed = vdktest::SetClosedMetadataHosts();

// A metadata server on loopback that refuses requests without the flavor
// header, as the real one does.
class FakeGCE {
 public:
  explicit FakeGCE(bool flavored = true) {
    server_.Server().Get(".*", [this, flavored](const httplib::Request& r, httplib::Response& w) {
      if (r.get_header_value("Metadata-Flavor") != "Google") {
        w.status = 403;
        return;
      }
      if (flavored) w.set_header("Metadata-Flavor", "Google");
      if (r.path == "/") {
        w.set_content("computeMetadata/\n", "text/plain");
        return;
      }
      std::string key = r.path;
      if (!r.params.empty()) key += "?" + r.params.begin()->first;
      auto it = answers.find(key);
      if (it == answers.end()) {
        w.status = 404;
        return;
      }
      w.set_content(it->second, "text/plain");
    });
    server_.Start();
    env_.emplace("GCE_METADATA_HOST", server_.HostPort());
    detail::Reset();
  }
  ~FakeGCE() { detail::Reset(); }

  std::map<std::string, std::string> answers;
  vdktest::HttpTestServer server_;

 private:
  std::optional<vdktest::ScopedEnv> env_;
};

TEST(OnGCETest, TheRootAnsweringWithTheFlavorHeaderIsAskedOnce) {
  FakeGCE gce;
  Client c;
  EXPECT_TRUE(c.OnGCE(ctx::Background()));
  EXPECT_TRUE(NewClient()->OnGCE(ctx::Background()));
  EXPECT_EQ(gce.server_.Count("/"), 1);
}

TEST(OnGCETest, NoFlavorHeaderOrNoServerIsNo) {
  {
    FakeGCE other(false);
    EXPECT_FALSE(Client().OnGCE(ctx::Background()));
  }
  vdktest::ScopedEnv env("GCE_METADATA_HOST", vdktest::ClosedLoopbackAddress());
  detail::Reset();
  EXPECT_FALSE(Client().OnGCE(ctx::Background()));
  detail::Reset();
}

TEST(ReadTest, NamedReadsTrimAndTakeTheZonesLastSegment) {
  FakeGCE gce;
  gce.answers = {{"/computeMetadata/v1/instance/id", "123\n"},
                 {"/computeMetadata/v1/project/project-id", "proj"},
                 {"/computeMetadata/v1/instance/zone", "projects/1/zones/europe-west1-b"},
                 {"/computeMetadata/v1/instance/attributes/k", " v "}};
  Client c;
  EXPECT_EQ(c.InstanceID(ctx::Background()).value(), "123");
  EXPECT_EQ(c.ProjectID(ctx::Background()).value(), "proj");
  EXPECT_EQ(c.Zone(ctx::Background()).value(), "europe-west1-b");
  EXPECT_EQ(c.InstanceAttributeValue(ctx::Background(), "k").value(), " v ");
  auto missing = c.ProjectAttributeValue(ctx::Background(), "k");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "metadata: GCE metadata \"project/attributes/k\" not defined");
  EXPECT_NE(errors::As<NotDefinedError>(missing.error()), nullptr);
}

}  // namespace
}  // namespace gce::metadata
