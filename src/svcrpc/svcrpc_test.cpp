#include "svcrpc/svcrpc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "slog/capture.h"
#include "svcrpc.pb.h"
#include "sysfd/sysfd.h"
#include "testing/temp_dir.h"

namespace svcrpc {
namespace {

using namespace std::chrono_literals;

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

// Hands out at most `chunk` bytes per block read, like a socket whose
// buffer holds less than the message.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  stream::IOResult Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return {0, stream::ErrEOF()};
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  errors::Result<char> ReadByte() override {
    if (pos_ == data_.size()) return errors::Fail(stream::ErrEOF());
    return data_[pos_++];
  }
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Routes the process log into a capture for one test.
struct CapturedLog {
  CapturedLog() : saved(slog::Default()) { slog::SetDefault(slog::Logger(capture)); }
  ~CapturedLog() { slog::SetDefault(saved); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : capture->Records()) out.push_back(r.message);
    return out;
  }
  std::shared_ptr<slog::CaptureHandler> capture = std::make_shared<slog::CaptureHandler>();
  slog::Logger saved;
};

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

TEST(SvcrpcWriteTest, RecordBytes) {
  struct Case {
    uint64_t type;
    std::string body;
    std::string want;
  } cases[] = {
      {0, "", std::string("\x00\x00", 2)},
      {1, "", std::string("\x02\x08\x01\x00", 4)},
      {1, "hi", std::string("\x02\x08\x01\x04\x0a\x02hi", 8)},
      {300, "", std::string("\x03\x08\xac\x02\x00", 5)},
  };
  for (const auto& tc : cases) {
    TestEcho msg;
    msg.set_msg(tc.body);
    StringWriter w;
    auto res = Write(tc.type, msg, w);
    EXPECT_TRUE(res.err.IsNil());
    EXPECT_EQ(res.n, tc.want.size());
    EXPECT_EQ(w.out, tc.want) << tc.type;
    EXPECT_EQ(w.writes, 1);
  }
}

TEST(SvcrpcReadTest, LimitIsExactly16MiBAndCheckedBeforeTheBody) {
  // A TestEcho whose encoding is exactly the limit, handed out in small
  // block reads.
  const size_t text = kMaxMsgBytes - 1 - 4;
  std::string body = "\x0a" + Varint(text) + std::string(text, 'x');
  ASSERT_EQ(body.size(), kMaxMsgBytes);
  StringReader ok(Varint(body.size()) + body, 64 * 1024);
  TestEcho got;
  ASSERT_TRUE(Read(got, ok));
  EXPECT_EQ(got.msg().size(), text);

  CapturedLog log;
  const std::string prefix = Varint(kMaxMsgBytes + 1);
  StringReader big(prefix + "body");
  auto st = Read(got, big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrMsgTooLarge()));
  EXPECT_EQ(st.error().Message(), "Message is too large");
  EXPECT_EQ(big.pos(), prefix.size());
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"error reading msg size, or msg size > 16M"});
}

TEST(SvcrpcReadTest, BadFrames) {
  struct Case {
    std::string name;
    std::string data;
    std::string err;  // the failure's text
    std::string logged;
  } cases[] = {
      {"end before the first byte", "", "EOF", ""},
      {"end inside the length", "\x80", "unexpected EOF", "error reading msg size"},
      {"length overflows", std::string(10, '\xff') + "\x01",
       "binary: varint overflows a 64-bit integer", "error reading msg size"},
      {"end inside the body",
       "\x05\x0a\x03"
       "a",
       "unexpected EOF", "error reading pb"},
      {"not a message", "\x02\xff\xff",
       "proto: cannot parse invalid wire-format data for svcrpc.TestEcho",
       "error unmarshalling pb"},
  };
  for (const auto& tc : cases) {
    CapturedLog log;
    StringReader r(tc.data, 1);
    TestEcho got;
    auto st = Read(got, r);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().Message(), tc.err) << tc.name;
    EXPECT_EQ(log.Messages(),
              tc.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.logged})
        << tc.name;
    // A part is consumed whole even when it cannot be decoded.
    if (tc.name == "not a message") {
      EXPECT_EQ(r.pos(), tc.data.size());
    }
  }
  // An empty body is a message with every field at its default.
  StringReader empty(std::string("\x00", 1));
  TestEcho got;
  got.set_msg("old");
  ASSERT_TRUE(Read(got, empty));
  EXPECT_EQ(got.msg(), "");
}

// A listener on a temp Unix socket; Accept takes one connection.
class Listener {
 public:
  Listener() {
    path_ = (tmp_.Path() / "agent.sock").string();
    fd_ = sysfd::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
  }
  std::string Dir() const { return tmp_.Path().string(); }
  std::string Path() const { return path_; }
  sysfd::Fd Accept() { return sysfd::Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  // Whether a connection is waiting.
  bool Pending() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  vdktest::TempDir tmp_;
  std::string path_;
  sysfd::Fd fd_;
};

std::string ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

TEST(SvcrpcClientTest, ExchangeOverAUnixSocket) {
  Listener l;
  EXPECT_EQ(sockpath("", "management"), "/var/run/vdkd/management.sock");
  EXPECT_EQ(sockpath(l.Dir(), "agent"), l.Path());
  auto client = NewClient(l.Dir(), "agent");

  // Before any send: nothing to receive from, and no connection is made.
  TestEcho got;
  auto st = client->RecvMsg(ctx::Background(), got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrClosedConnection()));
  EXPECT_EQ(st.error().Message(), "Connection not open");
  EXPECT_FALSE(l.Pending());
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(client->Close());

  TestEcho msg;
  msg.set_msg("hi");
  ASSERT_TRUE(client->SendMsg(ctx::Background(), 1, msg));
  sysfd::Fd peer = l.Accept();
  EXPECT_EQ(ReadN(peer.get(), 8), std::string("\x02\x08\x01\x04\x0a\x02hi", 8));

  // The answer, header then body, then the end of the stream at a record
  // boundary: the framing itself says nothing of it, the client logs it as
  // every failed receive.
  const std::string answer(
      "\x02\x08\x07\x05\x0a\x03"
      "yes",
      9);
  ASSERT_EQ(sysfd::WriteAll(peer.get(), answer).err, 0);
  peer.Reset();
  MsgType header;
  ASSERT_TRUE(client->RecvMsg(ctx::Background(), header));
  EXPECT_EQ(header.typeid_(), 7u);
  ASSERT_TRUE(client->RecvMsg(ctx::Background(), got));
  EXPECT_EQ(got.msg(), "yes");
  CapturedLog log;
  st = client->RecvMsg(ctx::Background(), got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), stream::ErrEOF()));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Unable to receive message"});

  // A send that writes nothing to the gone peer drops the connection; the
  // next send dials afresh.
  EXPECT_FALSE(client->SendMsg(ctx::Background(), 0, msg));
  ASSERT_TRUE(client->SendMsg(ctx::Background(), 0, msg));
  EXPECT_TRUE(l.Pending());
  EXPECT_TRUE(client->Close());
}

TEST(SvcrpcClientTest, MissingSocketAndSilentPeer) {
  vdktest::TempDir tmp;
  CapturedLog log;
  auto missing = NewClient(tmp.Path().string(), "none");
  auto st = missing->SendMsg(ctx::Background(), 0, TestEcho());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "dial unix " + (tmp.Path() / "none.sock").string() +
                                      ": connect: no such file or directory");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"error connecting."});

  // A peer that accepts and never answers holds the caller as long as its
  // context allows.
  Listener l;
  auto client = NewClient(l.Dir(), "agent");
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
  ASSERT_TRUE(client->SendMsg(c, 0, TestEcho()));
  MsgType header;
  st = client->RecvMsg(c, header);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ctx::DeadlineExceeded()));
  EXPECT_EQ(st.error().Message(), "read unix " + l.Path() + ": context deadline exceeded");
}

}  // namespace
}  // namespace svcrpc
