#include <gtest/gtest.h>

#include "vdk/session_logs_cmd.h"

namespace vdk {
namespace {

namespace cl = ::connection_log;

TEST(ProtoJSON, ScalarsEnumsAndTimestamps) {
  cl::Request r;
  r.set_id(UINT64_MAX);
  r.set_channelid(-2);
  auto j = ProtoJSON(r);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j,
            "{\n  \"id\": \"18446744073709551615\",\n  \"isGlobal\": false,\n  \"channelId\": "
            "\"-2\",\n  \"request\": null\n}");

  cl::Io io;
  io.set_direction(static_cast<cl::Direction>(7));
  io.set_data("<&>\xff");
  j = ProtoJSON(io);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, "{\n  \"channelId\": \"0\",\n  \"direction\": 7,\n  \"data\": \"PCY+/w==\"\n}");

  cl::NewChannelReplyReject rej;
  rej.set_reason(4000000000u);
  rej.set_message("<x>");
  j = ProtoJSON(rej);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, "{\n  \"id\": \"0\",\n  \"reason\": 4000000000,\n  \"message\": \"<x>\"\n}");

  struct Case {
    int64_t seconds;
    int32_t nanos;
    std::string want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1709622489, 123000000, "2024-03-05T07:08:09.123Z"},
      {1709622489, 123456000, "2024-03-05T07:08:09.123456Z"},
      {1709622489, 123456789, "2024-03-05T07:08:09.123456789Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    cl::EndOfTransmission e;
    e.mutable_time()->set_seconds(c.seconds);
    e.mutable_time()->set_nanos(c.nanos);
    j = ProtoJSON(e);
    ASSERT_TRUE(j.has_value()) << c.want;
    EXPECT_EQ(*j, "{\n  \"time\": \"" + c.want + "\"\n}");
  }
  cl::EndOfTransmission bad;
  bad.mutable_time()->set_seconds(253402300800);
  EXPECT_FALSE(ProtoJSON(bad).has_value());
  bad.mutable_time()->set_seconds(0);
  bad.mutable_time()->set_nanos(-1);
  EXPECT_FALSE(ProtoJSON(bad).has_value());
}

}  // namespace
}  // namespace vdk
