#include "loghooks/rpclog/rpclog.h"

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "slog/capture.h"
#include "slog/text_handler.h"

namespace loghooks::rpclog {
namespace {

TEST(RouteRPCLogTest, LibraryLogLinesReachTheLoggerWithTheirComponent) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  RouteRPCLogToStructuredLog(slog::Logger(capture));
  grpc_init();  // the library's own start must not undo the routing
  gpr_log(GPR_ERROR, "connection %d failed: %s", 3, "refused");
  gpr_log(GPR_INFO, "channel ready");
  gpr_log(GPR_DEBUG, "verbose detail");
  grpc_shutdown();

  auto records = capture->Records();
  auto find = [&](std::string_view msg) -> const slog::Record* {
    for (const auto& r : records) {
      if (r.message == msg) return &r;
    }
    return nullptr;
  };
  const slog::Record* failed = find("connection 3 failed: refused");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, slog::Level::kError);
  ASSERT_NE(failed->Find("component"), nullptr);
  EXPECT_EQ(failed->Find("component")->value.AsString(), "grpc");
  const slog::Record* ready = find("channel ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->level, slog::Level::kInfo);
  EXPECT_EQ(find("verbose detail"), nullptr);
}

TEST(RouteRPCLogTest, AdapterLogsWarningsWithTheComponent) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  RouteRPCLogToStructuredLog(slog::Logger(capture));
  Current()->Warning("a", "b");
  Current()->Warningln(1, 2);
  Current()->Errorf("code %d", 14);
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "ab");
  EXPECT_EQ(records[0].level, slog::Level::kWarn);
  EXPECT_EQ(records[0].attrs, (std::vector<slog::Attr>{slog::String("component", "grpc")}));
  EXPECT_EQ(records[1].message, "1 2");
  EXPECT_EQ(records[2].message, "code 14");
  EXPECT_EQ(records[2].level, slog::Level::kError);
}

TEST(RouteRPCLogTest, FatalLogsThenEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        RouteRPCLogToStructuredLog(
            slog::Logger(std::make_shared<slog::TextHandler>(2, slog::Level::kDebug)));
        Current()->Fatalf("giving up after %d tries", 3);
      },
      ::testing::ExitedWithCode(1), "level=ERROR msg=\"giving up after 3 tries\" component=grpc");
}

}  // namespace
}  // namespace loghooks::rpclog
