#include "stream/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "errors/syserr.h"
#include "stream/fdconn.h"

namespace stream {
namespace {

using namespace std::chrono_literals;

// Hands out its text in chunks of at most `chunk` bytes, then `end`.
class ScriptReader : public Reader {
 public:
  ScriptReader(std::string text, size_t chunk, errors::Error end)
      : text_(std::move(text)), chunk_(chunk), end_(std::move(end)) {}
  IOResult Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, pos_ == text_.size() ? end_ : errors::Error()};
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
  errors::Error end_;
};

// Keeps what it is given, up to `limit` bytes; beyond it fails with `err`
// or, with a nil err, stops short silently.
class LimitWriter : public Writer {
 public:
  LimitWriter(size_t limit, errors::Error err) : limit_(limit), err_(std::move(err)) {}
  IOResult Write(std::span<const char> buf) override {
    size_t n = std::min(buf.size(), limit_ - got.size());
    got.append(buf.data(), n);
    return {n, n < buf.size() ? err_ : errors::Error()};
  }
  std::string got;

 private:
  size_t limit_;
  errors::Error err_;
};

TEST(CopyTest, EndOfSourceIsSuccessAndOtherEndsAreReported) {
  const std::string text(100000, 'x');
  const auto broken = errors::New("disk on fire");
  struct Case {
    const char* name;
    errors::Error end;
    size_t limit;
    errors::Error write_err;
    int64_t written;
    errors::Error want;
  };
  const Case cases[] = {
      {"eof with last data", ErrEOF(), text.size(), {}, 100000, {}},
      {"read error keeps data", ErrUnexpectedEOF(), text.size(), {}, 100000, ErrUnexpectedEOF()},
      {"write error", ErrEOF(), 70000, broken, 70000, broken},
      {"short write", ErrEOF(), 70000, {}, 70000, ErrShortWrite()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader src(text, 4000, c.end);
    LimitWriter dst(c.limit, c.write_err);
    CopyResult r = Copy(dst, src);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(dst.got, text.substr(0, static_cast<size_t>(c.written)));
  }
}

std::pair<std::shared_ptr<FdConn>, int> SocketConn() {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {FdConn::FromSocket(sv[0]).value(), sv[1]};
}

TEST(FdConnTest, SocketMovesBytesAndSeesThePeerEnd) {
  auto [conn, peer] = SocketConn();
  ASSERT_EQ(write(peer, "ping", 4), 4);
  char buf[16];
  IOResult r = conn->Read(buf);
  EXPECT_EQ(std::string(buf, r.n), "ping");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(conn->Write(std::span<const char>("pong", 4)).n, 4u);
  ASSERT_EQ(read(peer, buf, sizeof buf), 4);

  ASSERT_TRUE(conn->CloseWrite().has_value());
  EXPECT_EQ(read(peer, buf, sizeof buf), 0);  // the peer sees the end
  ASSERT_EQ(write(peer, "more", 4), 4);       // while this side still reads
  EXPECT_EQ(conn->Read(buf).n, 4u);
  shutdown(peer, SHUT_WR);
  EXPECT_EQ(conn->Read(buf).err, ErrEOF());
  close(peer);

  // The socket itself is reachable for options until the close.
  int type = 0;
  ASSERT_TRUE(conn->WithFd([&](int fd) -> errors::Status {
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
      return errors::Fail(errors::New("getsockopt"));
    }
    return {};
  }));
  EXPECT_EQ(type, SOCK_STREAM);
  ASSERT_TRUE(conn->Close().has_value());
  auto after = conn->WithFd([](int) -> errors::Status { return {}; });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), ErrClosed());
}

// Waits until thread tid sleeps in poll, where FdConn's calls block; false
// if that has not happened after a generous bound.
bool WaitUntilBlockedInPoll(const std::atomic<pid_t>& tid) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (tid != 0) {
      // The number of the system call the thread sleeps in ("running" when
      // it is in none).
      std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
      long nr = -1;
      if (f >> nr && (nr == SYS_ppoll
#ifdef SYS_poll
                      || nr == SYS_poll
#endif
                      )) {
        return true;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(FdConnTest, CloseWakesABlockedReadAndWrite) {
  auto [conn, peer] = SocketConn();
  std::atomic<pid_t> reader_tid{0}, writer_tid{0};
  std::thread reader([c = conn, &reader_tid] {
    reader_tid = gettid();
    char buf[16];
    EXPECT_EQ(c->Read(buf).err, ErrClosed());
  });
  std::thread writer([c = conn, &writer_tid] {
    writer_tid = gettid();
    // Far more than the socket buffers hold, so the write blocks.
    std::string big(16 << 20, 'z');
    IOResult r = c->Write(big);
    EXPECT_EQ(r.err, ErrClosed());
    EXPECT_GT(r.n, 0u);  // it was under way when the close came
    EXPECT_LT(r.n, big.size());
  });
  // Close only once both calls block, so it is their wake-up that is tested
  // and not a call that starts after the close.
  EXPECT_TRUE(WaitUntilBlockedInPoll(reader_tid));
  EXPECT_TRUE(WaitUntilBlockedInPoll(writer_tid));
  ASSERT_TRUE(conn->Close().has_value());
  reader.join();
  writer.join();
  EXPECT_EQ(conn->Close().error(), ErrClosed());
  char buf[4];
  EXPECT_EQ(conn->Read(buf).err, ErrClosed());
  close(peer);
}

TEST(FdConnTest, PipesHalfCloseAndSurviveAGoneReader) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  auto conn = FdConn::FromPipes(in[0], out[1]).value();
  ASSERT_EQ(conn->Write(std::span<const char>("abc", 3)).n, 3u);
  ASSERT_TRUE(conn->CloseWrite().has_value());
  char buf[8];
  EXPECT_EQ(read(out[0], buf, sizeof buf), 3);
  EXPECT_EQ(read(out[0], buf, sizeof buf), 0);
  EXPECT_TRUE(errors::IsErrno(conn->Write(std::span<const char>("x", 1)).err, EPIPE));
  ASSERT_EQ(write(in[1], "xyz", 3), 3);
  EXPECT_EQ(conn->Read(buf).n, 3u);
  close(in[1]);
  EXPECT_EQ(conn->Read(buf).err, ErrEOF());
  close(out[0]);

  // A write into a pipe whose reader has gone fails and the process lives.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  int dummy[2];
  ASSERT_EQ(pipe2(dummy, O_CLOEXEC), 0);
  auto w = FdConn::FromPipes(dummy[0], p[1]).value();
  close(p[0]);
  IOResult r = w->Write(std::span<const char>("x", 1));
  EXPECT_TRUE(errors::IsErrno(r.err, EPIPE)) << r.err.Message();
  EXPECT_EQ(r.err.Message(), "write: broken pipe");
  close(dummy[1]);
}

}  // namespace
}  // namespace stream
