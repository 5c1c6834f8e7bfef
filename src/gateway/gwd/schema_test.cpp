// The connection-log schema as recordings use it on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_log.pb.h"
#include "text/hex.h"

namespace gateway::gwd {
namespace {

namespace cl = ::connection_log;

// Pins exact bytes, since recordings already written must stay readable: renumbering a field or
// changing its type would still compile, but would fail here.
TEST(Schema, WireFormOfAFrame) {
  cl::Frames f;
  cl::Frame* frame = f.add_frames();
  frame->set_offset(1500000000);
  cl::Io* io = frame->mutable_log_request()->mutable_io();
  io->set_channelid(1);
  io->set_direction(cl::OUTGOING);
  io->set_data("ab");
  EXPECT_EQ(text::HexEncode(f.SerializeAsString()), "0a140880dea0cb05ca0c0bda0c08080110011a026162");

  // Two-byte keys of the high field numbers.
  cl::LogRequest rdp;
  // Touching the mutable accessor is enough to mark the message as present, so it is written as
  // its key and a zero length even though it has no content. Protobuf keys hold the field number
  // times 8 plus the wire type, so numbers from 16 up need more than one byte.
  rdp.mutable_rdpstream();
  EXPECT_EQ(text::HexEncode(rdp.SerializeAsString()), "fa0c00");
  cl::ConnectionMetadata m;
  m.mutable_ssh_connection_info();
  EXPECT_EQ(text::HexEncode(m.SerializeAsString()), "821900");
  // Setting the second kind of connection info drops the first: the output holds one key, not two.
  m.mutable_rdp_connection_info();
  EXPECT_EQ(text::HexEncode(m.SerializeAsString()), "a21f00");
}

TEST(Schema, FullNamesAndMethodPathsAreThoseOfThePackage) {
  // The names other programs address these messages and calls by.
  EXPECT_EQ(cl::Block::descriptor()->full_name(), "connection_log.Block");
  EXPECT_EQ(cl::LogRequest::descriptor()->full_name(), "connection_log.LogRequest");
  EXPECT_EQ(cl::Direction_descriptor()->full_name(), "connection_log.Direction");
  const auto* service = cl::Block::descriptor()->file()->FindServiceByName("ConnectionLog");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "connection_log.ConnectionLog");
  std::vector<std::string> paths;
  // Paths are collected in declaration order, so reordering the methods fails the comparison as
  // well as renaming them.
  for (int i = 0; i < service->method_count(); ++i) {
    paths.push_back("/" + service->full_name() + "/" + service->method(i)->name());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/connection_log.ConnectionLog/InitConnection",
                                              "/connection_log.ConnectionLog/Log",
                                              "/connection_log.ConnectionLog/CloseConnection"}));
}

TEST(Schema, ReadersAcceptWhatTheyDoNotKnow) {
  // A LogRequest with field 202 (unused) and an Io whose direction is 7.
  cl::LogRequest lr;
  // The unknown field is skipped without an error and leaves the response unset, so callers need a
  // branch for RESP_NOT_SET.
  ASSERT_TRUE(lr.ParseFromString(*text::HexDecode("d20c0161")));
  EXPECT_EQ(lr.resp_case(), cl::LogRequest::RESP_NOT_SET);
  cl::Io io;
  // The enum is open: an unlisted number is kept as it is, so a switch over directions cannot
  // assume the named values.
  ASSERT_TRUE(io.ParseFromString(*text::HexDecode("1007")));
  EXPECT_EQ(static_cast<int>(io.direction()), 7);
  cl::Frame frame;
  // A frame with an offset and no payload parses. Refusing it is left to the reader.
  ASSERT_TRUE(frame.ParseFromString(*text::HexDecode("0805")));
  EXPECT_EQ(frame.payload_case(), cl::Frame::PAYLOAD_NOT_SET);
  cl::Frames none;
  ASSERT_TRUE(none.ParseFromString(""));
  EXPECT_EQ(none.frames_size(), 0);
  // Absent messages read as zero values.
  EXPECT_EQ(cl::Request().request().type(), "");
  EXPECT_EQ(cl::ConnectionMetadata().start_time().seconds(), 0);
}

}  // namespace
}  // namespace gateway::gwd
