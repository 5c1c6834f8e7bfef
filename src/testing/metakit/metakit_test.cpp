// Runs the metakit harness against loopback fakes of the metadata services.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "aws/metadata/metadata.h"
#include "build_paths.h"
#include "process/process.h"
#include "testing/http_test_server.h"

namespace {

const bool kHostsClosed = vdktest::SetClosedMetadataHosts();

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs metakit with args; env entries given as nullopt are unset.
Outcome Metakit(std::vector<std::string> args,
                const std::map<std::string, std::optional<std::string>>& env = {}) {
  process::Command cmd;
  cmd.name = METAKIT_PATH;
  cmd.args = std::move(args);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  for (const auto& [k, v] : env) {
    if (v) {
      cmd.SetEnv(k, *v);
    } else {
      cmd.UnsetEnv(k);
    }
  }
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto r = process::Run(c, cmd);
  cancel();
  Outcome o;
  if (r) {
    o = {0, r->out, r->err};
  } else if (auto e = errors::As<process::ExitError>(r.error())) {
    o = {e->status.code, e->out, e->err};
  } else {
    ADD_FAILURE() << r.error().Message();
  }
  return o;
}

// An instance metadata service granting tokens, with canned paths.
class FakeIMDS {
 public:
  FakeIMDS() {
    server.Server().Put("/latest/api/token", [this](const httplib::Request&, httplib::Response& w) {
      ++puts;
      w.set_content("tok", "text/plain");
    });
    server.Server().Get(".*", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lock(mu);
      if (r.get_header_value("X-aws-ec2-metadata-token") != "tok") {
        w.status = 401;
        return;
      }
      auto it = answers.find(r.path);
      if (it == answers.end()) {
        w.status = 404;
        return;
      }
      w.set_content(it->second, "text/plain");
    });
    server.Start();
  }
  std::mutex mu;
  std::map<std::string, std::string> answers;
  std::atomic<int> puts{0};
  vdktest::HttpTestServer server;
};

TEST(MetakitTest, RefusesToRunWithoutAllThreeAddresses) {
  for (const char* name : vdktest::kMetadataHostVariables) {
    SCOPED_TRACE(name);
    Outcome o = Metakit({"detect"}, {{name, std::nullopt}});
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find(name), std::string::npos) << o.err;
  }
}

TEST(MetakitTest, AWSReadsInOneProcessShareOneToken) {
  FakeIMDS imds;
  imds.answers["/a"] = "A";
  Outcome o = Metakit({"aws-get", "/a", "a", std::string(aws::metadata::kPublicIPv4Path)},
                      {{"AWS_METADATA_HOST", imds.server.HostPort()}});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "A\nA\n");
  EXPECT_NE(o.err.find("/2014-11-05/meta-data/public-ipv4: metadata: AWS metadata "
                       "\"/2014-11-05/meta-data/public-ipv4\" not defined"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(imds.puts, 1);
}

TEST(MetakitTest, DetectPrintsTheCloudMemberOrNull) {
  FakeIMDS imds;
  imds.answers["/latest/meta-data/instance-id"] = "i-1";
  imds.answers[std::string(aws::metadata::kIdentityDocumentPath)] =
      R"({"instanceId":"i-1","region":"r"})";
  imds.answers[std::string(aws::metadata::kMACsPath)] = "m/";
  imds.answers[std::string(aws::metadata::kMACsPath) + "m/local-ipv4s"] = "10.0.0.1";
  const std::map<std::string, std::optional<std::string>> env = {
      {"AWS_METADATA_HOST", imds.server.HostPort()}};

  Outcome client = Metakit({"detect", "--mode", "client"}, env);
  EXPECT_EQ(client.code, 0) << client.err;
  EXPECT_EQ(client.out, "null\n");
  EXPECT_EQ(imds.server.Total(), 0);

  Outcome server = Metakit({"detect", "--mode", "gateway"}, env);
  EXPECT_EQ(server.code, 0) << server.err;
  EXPECT_EQ(server.out,
            R"({"provider":"aws","instance_details":{"account_id":"","availability_zone":"",)"
            R"("identity_document":"eyJpbnN0YW5jZUlkIjoiaS0xIiwicmVnaW9uIjoiciJ9",)"
            R"("identity_signature":null,"instance_id":"i-1","instance_type":"",)"
            R"("networks":[{"mac":"m","addresses":["10.0.0.1"]}],)"
            R"("pkcs7_identity_signature":null,"region":"r"}})"
            "\n");
  EXPECT_EQ(server.err.find("cloud detection error"), std::string::npos) << server.err;

  Outcome none = Metakit({"detect"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "null\n");
  EXPECT_EQ(none.err.find("WARN"), std::string::npos) << none.err;
}

TEST(MetakitTest, GCEAttributeFromTheInstanceElseTheProject) {
  vdktest::HttpTestServer gce;
  gce.Server().Get(".*", [](const httplib::Request& r, httplib::Response& w) {
    w.set_header("Metadata-Flavor", "Google");
    if (r.path == "/computeMetadata/v1/project/attributes/k") {
      w.set_content("from-project", "text/plain");
    } else {
      w.status = 404;
    }
  });
  gce.Start();
  Outcome o = Metakit({"gce-attr", "k"}, {{"GCE_METADATA_HOST", gce.HostPort()}});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "from-project\n");
}

}  // namespace
