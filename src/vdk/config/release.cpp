// The desktop app's release channel: its update feed is a user default of
// the app, written with the platform's user-defaults tool.
#include "process/process.h"
#include "text/sprintf.h"
#include "vdk/config/config.h"
#include "version/version.h"

namespace vdk::config {
namespace {

using version::kDesktopAppBundleID;
constexpr std::string_view kFeedURLKey = "SUFeedURL";
constexpr std::string_view kDefaultsTool = "defaults";

// The release feeds of the distribution service. Stable and preview share
// a host; the testing feed has its own.
constexpr std::string_view kStableFeed = "https://downloads.vdk.dev/repos/macos/stable";
constexpr std::string_view kPreviewFeed = "https://downloads.vdk.dev/repos/macos/preview";
constexpr std::string_view kTestingFeed = "https://downloads-test.vdk.dev/repos/macos/testing";
constexpr std::string_view kFeedFileFormat = "%s/all/macos-client/vemozdq-appcast.xml";

}  // namespace

std::string ReleaseFeedFileURL(std::string_view channel) {
  std::string_view feed = kStableFeed;
  if (channel == "test") feed = kTestingFeed;
  if (channel == "preview") feed = kPreviewFeed;
  return text::Sprintf(kFeedFileFormat, feed);
}

errors::Status SetNativeAppReleaseChannel(std::string_view channel) {
  process::Command cmd;
  cmd.name = std::string(kDefaultsTool);
  cmd.args = {"write", std::string(kDesktopAppBundleID), std::string(kFeedURLKey),
              ReleaseFeedFileURL(channel)};
  auto out = process::Run(ctx::Background(), std::move(cmd));
  if (!out) return errors::Fail(out.error());
  return {};
}

}  // namespace vdk::config
