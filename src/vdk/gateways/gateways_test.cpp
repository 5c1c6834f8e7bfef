#include "vdk/gateways/gateways.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "testing/files.h"
#include "testing/recording.h"
#include "testing/temp_dir.h"

namespace vdk::gateways {
namespace {

using namespace vdktest;  // NOLINT: the recording helpers

class StringWriter : public stream::Writer {
 public:
  stream::IOResult Write(std::span<const char> buf) override {
    out.append(buf.data(), buf.size());
    ++writes;
    return {buf.size(), {}};
  }
  std::string out;
  int writes = 0;
};

// Feeds frames to an exporter running as its own task, as the reader does;
// returns the error it reported ("" for none).
template <class Start>
std::string Feed(const std::vector<cl::Frame>& frames, Start start) {
  FrameQueue q;
  ErrorQueue errs(1);
  std::thread exporter([&] { start(q, errs); });
  for (const auto& f : frames) {
    if (!q.Send(ctx::Background(), std::make_shared<const cl::Frame>(f))) break;
  }
  q.Close();
  exporter.join();
  auto e = errs.Recv();
  return e ? e->Message() : "";
}

std::string Asciinema(const std::vector<cl::Frame>& frames, StringWriter& w) {
  return Feed(frames,
              [&](FrameQueue& q, ErrorQueue& e) { ExportAsciinema(ctx::Background(), q, e, w); });
}

TEST(ExportAsciinema, SSHSession) {
  cl::Frame nc;
  nc.mutable_log_request()->mutable_newchannel()->set_type("session");
  StringWriter w;
  EXPECT_EQ(Asciinema({SSHMetadataFrame(), nc, PtyReqFrame(1, "linux", 80, 24),
                       IoFrame(2250000000, 1, "ab"), RequestFrame(3, "window-change"), EndFrame(4)},
                      w),
            "");
  EXPECT_EQ(w.out,
            "{\"version\":2,\"width\":80,\"height\":24,\"env\":{\"TERM\":\"linux\"}}\n"
            "[2.25,\"o\",\"ab\"]\n");
  EXPECT_EQ(w.writes, 4);  // each line feed is a write of its own

  // Output before the pty request comes first; zero sizes are left out; every
  // pty request writes a header.
  StringWriter w2;
  EXPECT_EQ(
      Asciinema({IoFrame(100, 0, "x"), PtyReqFrame(1, "", 0, 0), PtyReqFrame(2, "vt100", 1, 2)},
                w2),
      "");
  EXPECT_EQ(w2.out,
            "[1e-7,\"i\",\"x\"]\n{\"version\":2,\"env\":{\"TERM\":\"\"}}\n"
            "{\"version\":2,\"width\":1,\"height\":2,\"env\":{\"TERM\":\"vt100\"}}\n");
}

TEST(ExportAsciinema, Failures) {
  struct Case {
    std::vector<cl::Frame> frames;
    std::string want, out;
  } cases[] = {
      {{IoFrame(0, 1, "a")},
       "could not find pty request in session log. this session might not be an interactive "
       "session",
       "[0,\"o\",\"a\"]\n"},
      {{PtyReqFrame(0, "xterm", 80, 24), RDPMetadataFrame(1), IoFrame(2, 1, "late")},
       ErrInvalidSessionLogForAsciinemaFormat().Message(),
       "{\"version\":2,\"width\":80,\"height\":24,\"env\":{\"TERM\":\"xterm\"}}\n"},
      {{[] {
         cl::Frame f;
         f.mutable_connection_metadata();
         return f;
       }()},
       ErrInvalidSessionLogForAsciinemaFormat().Message(),
       ""},
      {{PtyReqFrame(0, "xterm", 80, 24, "!")}, "ssh: parse error in message type 0", ""},
      {{[] {
         cl::Frame f = RequestFrame(0, "pty-req");
         f.mutable_log_request()->mutable_request()->mutable_request()->set_payload("\0\0", 2);
         return f;
       }()},
       "ssh: short read",
       ""},
      {{PtyReqFrame(0, "t", 1, 1), IoFrame(0, 7, "a")},
       "invalid direction found in log file: 7",
       "{\"version\":2,\"width\":1,\"height\":1,\"env\":{\"TERM\":\"t\"}}\n"},
  };
  for (const auto& c : cases) {
    StringWriter w;
    EXPECT_EQ(Asciinema(c.frames, w), c.want);
    EXPECT_EQ(w.out, c.out) << c.want;
  }
}

TEST(ExportAsciinema, EventTimesAndEscapes) {
  struct Case {
    int64_t offset;
    std::string data, want;
  } cases[] = {
      {0, "a", "[0,\"o\",\"a\"]"},
      {1500000000, "a", "[1.5,\"o\",\"a\"]"},
      {100, "a", "[1e-7,\"o\",\"a\"]"},
      {999, "a", "[9.99e-7,\"o\",\"a\"]"},
      {1000, "a", "[0.000001,\"o\",\"a\"]"},
      {-1500000000, "a", "[-1.5,\"o\",\"a\"]"},
      {0, "\x1b[0m<b>&\"\\\b\f\n\r\t\x01",
       R"([0,"o","\u001b[0m\u003cb\u003e\u0026\"\\\b\f\n\r\t\u0001"])"},
      {0, "\xff\xe2\x80\xa8\xc3\xa9", R"([0,"o","\ufffd\u2028é"])"},
      {0, "\xe2\x82", R"([0,"o","\ufffd\ufffd"])"},
  };
  for (const auto& c : cases) {
    auto e = asciiEventFromIo(c.offset, 1, c.data);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, c.want);
  }
}

class MKV : public ::testing::Test {
 protected:
  // Exports frames into the pdu file; returns the reported error.
  std::string Export(const std::vector<cl::Frame>& frames, Transcoder& t, std::string name = "x") {
    return Feed(frames, [&](FrameQueue& q, ErrorQueue& e) {
      NoOpProgressReporter r;
      ExportMKV(ctx::Background(), r, q, e, t, name);
    });
  }
  std::filesystem::path Out() const { return dir_.Path() / "out.pdu"; }
  TempDir dir_;
};

TEST_F(MKV, PayloadsBackToBackInAPrivateFile) {
  auto t = NewRawPDUTranscoder(Out().string());
  EXPECT_EQ(
      Export({RDPMetadataFrame(), RDPStreamFrame(1, "AB"), RDPStreamFrame(2, ""),
              IoFrame(3, 1, "skipped"), SSHMetadataFrame(4), RDPStreamFrame(5, "CD"), EndFrame(6)},
             *t),
      "");
  EXPECT_EQ(ReadFile(Out()), "ABCD");
  struct stat st {};
  ASSERT_EQ(::stat(Out().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MKV, SSHRecordingLeavesAnEmptyFile) {
  auto t = NewRawPDUTranscoder(Out().string());
  EXPECT_EQ(Export({SSHMetadataFrame(), RDPStreamFrame(1, "AB"), EndFrame(2)}, *t),
            ErrInvalidSessionLogForMKVFormat().Message());
  EXPECT_EQ(ReadFile(Out()), "");
}

TEST_F(MKV, TranscoderFailureEndsTheExportWithoutBlocking) {
  auto t = NewRawPDUTranscoder((dir_.Path() / "no" / "such" / "dir").string());
  std::vector<cl::Frame> frames{RDPMetadataFrame()};
  // Far more than a pipe holds.
  for (int i = 0; i < 64; ++i) frames.push_back(RDPStreamFrame(i, std::string(64 << 10, 'p')));
  std::string err = Export(frames, *t);
  EXPECT_TRUE(err.starts_with("failed to create output file " +
                              (dir_.Path() / "no" / "such" / "dir").string() + ": open "))
      << err;
}

TEST_F(MKV, EmptyNameBecomesThePrefix) {
  struct Recorder : Transcoder {
    errors::Status StartProcess(int fd) override {
      char buf[256];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      return {};
    }
    errors::Status FinalizeOutput(const std::string& n) override {
      name = n;
      return {};
    }
    std::string name;
  } t;
  cl::Frame meta = RDPMetadataFrame();
  auto* m = meta.mutable_connection_metadata();
  m->mutable_start_time()->set_seconds(1709622489);  // 2024-03-05 07:08:09 UTC
  m->mutable_start_time()->set_nanos(123456789);
  m->set_team_name("ops");
  m->set_target_project_name("web");
  m->set_target_server_name("db1");
  m->set_user_name("user1");
  m->set_trace_id("t1");
  EXPECT_EQ(Export({meta}, t, ""), "");
  EXPECT_EQ(t.name, "20240305T070809.1234-rdp-ops-web-db1-user1-t1");
  m->mutable_start_time()->set_nanos(0);
  EXPECT_EQ(getFileNamePrefixFromConnMetadata(*m), "20240305T070809-rdp-ops-web-db1-user1-t1");
  m->mutable_start_time()->set_nanos(100000000);
  EXPECT_EQ(getFileNamePrefixFromConnMetadata(*m), "20240305T070809.1-rdp-ops-web-db1-user1-t1");
  EXPECT_EQ(Export({meta}, t, "given"), "");
  EXPECT_EQ(t.name, "given");
}

}  // namespace
}  // namespace vdk::gateways
