// metakit: a test harness of the cloud instance-metadata clients (built
// with the tests, never installed). It refuses to run unless
// AWS_METADATA_HOST, AZURE_METADATA_HOST and GCE_METADATA_HOST are all set,
// so it never reaches a real metadata address. Log records of every level
// go to standard error.
//
//   metakit detect [--mode client|server|gateway]
//       the device facts' "cloud" member as the document writes it, or null
//       (default mode: server; 30 s limit, as in gathering)
//   metakit aws-get PATH...
//       each path read in this one process: the body and a line feed on
//       standard output, or "PATH: error" on standard error (exit 1)
//   metakit gce-attr KEY
//       the GCE instance attribute, else the project's
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aws/metadata/metadata.h"
#include "jsonw/jsonw.h"
#include "local/device/cloud.h"
#include "slog/slog.h"
#include "slog/text_handler.h"

namespace {

using Args = std::vector<std::string>;

int Usage() {
  std::fprintf(stderr,
               "usage: metakit detect [--mode client|server|gateway]\n"
               "       metakit aws-get PATH...\n"
               "       metakit gce-attr KEY\n");
  return 2;
}

int Detect(const Args& args) {
  const std::map<std::string, local::device::GatherMode> modes = {
      {"client", local::device::GatherModeClient},
      {"server", local::device::GatherModeServer},
      {"gateway", local::device::GatherModeGateway}};
  local::device::GatherMode mode = local::device::GatherModeServer;
  if (args.size() == 2 && args[0] == "--mode" && modes.contains(args[1])) {
    mode = modes.at(args[1]);
  } else if (!args.empty()) {
    return Usage();
  }
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  auto info = local::device::detail::DetectCloudInfo(c, mode);
  cancel();
  std::string out = "null";
  if (info) {
    auto encoded = jsonw::Encode(info->ToJSON(), jsonw::KeyOrder::kDeclared);
    if (!encoded) {
      std::fprintf(stderr, "%s\n", encoded.error().Message().c_str());
      return 1;
    }
    out = *encoded;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

int AWSGet(const Args& args) {
  if (args.empty()) return Usage();
  int rc = 0;
  for (const auto& path : args) {
    auto body = aws::metadata::Get(ctx::Background(), path);
    if (body) {
      std::printf("%s\n", body->c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), body.error().Message().c_str());
      rc = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
  }
  return rc;
}

int GCEAttr(const Args& args) {
  if (args.size() != 1) return Usage();
  auto md = local::device::CloudInfo{"gce"}.CloudMetadata();
  if (!md) {
    std::fprintf(stderr, "%s\n", md.error().Message().c_str());
    return 1;
  }
  auto v = (*md)->Get(ctx::Background(), args[0]);
  if (!v) {
    std::fprintf(stderr, "%s\n", v.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", v->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"AWS_METADATA_HOST", "AZURE_METADATA_HOST", "GCE_METADATA_HOST"}) {
    if (std::getenv(name) == nullptr) {
      std::fprintf(stderr,
                   "metakit: %s is not set; set AWS_METADATA_HOST, AZURE_METADATA_HOST and "
                   "GCE_METADATA_HOST to test servers\n",
                   name);
      return 2;
    }
  }
  slog::SetDefault(
      slog::Logger(std::make_shared<slog::TextHandler>(STDERR_FILENO, slog::Level::kDebug)));
  const std::map<std::string, int (*)(const Args&)> commands = {
      {"detect", Detect}, {"aws-get", AWSGet}, {"gce-attr", GCEAttr}};
  if (argc < 2 || !commands.contains(argv[1])) return Usage();
  return commands.at(argv[1])(Args(argv + 2, argv + argc));
}
