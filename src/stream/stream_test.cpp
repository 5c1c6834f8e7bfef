#include "stream/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// TryWrite takes what fits and returns at once: a full socket takes part
// of a large buffer, then nothing, without an error; once the peer has read
// everything the bytes are whole and in order; its failures are Write's.
TEST(FdConnTest, TryWriteTakesWhatFitsAndNeverWaits) {
  auto [conn, peer] = SocketConn();
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 13 + i / 1021);
  IOResult first = conn->TryWrite(big);
  EXPECT_FALSE(first.err) << first.err.Message();
  EXPECT_GT(first.n, 0u);
  ASSERT_LT(first.n, big.size());
  IOResult full = conn->TryWrite(std::span<const char>(big).subspan(first.n));
  EXPECT_FALSE(full.err) << full.err.Message();
  EXPECT_EQ(full.n, 0u);
  std::thread rest([&, c = conn, off = first.n] {
    EXPECT_EQ(c->Write(std::span<const char>(big).subspan(off)).n, big.size() - off);
  });
  std::string got;
  std::vector<char> buf(1 << 16);
  while (got.size() < big.size()) {
    const ssize_t n = read(peer, buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), size_t(n));
  }
  rest.join();
  EXPECT_TRUE(got == big) << "got " << got.size() << " bytes";

  close(peer);
  IOResult gone = conn->TryWrite(std::span<const char>("x", 1));
  for (int i = 0; i < 3 && !gone.err; i++) gone = conn->TryWrite(std::span<const char>("x", 1));
  EXPECT_TRUE(errors::IsErrno(gone.err, EPIPE)) << gone.err.Message();
  ASSERT_TRUE(conn->Close().has_value());
  EXPECT_EQ(conn->TryWrite(std::span<const char>("x", 1)).err, ErrClosed());

  // A blocking pipe shared with others (written through a description of
  // its own) takes what fits too.
  int p[2], dummy[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(dummy, O_CLOEXEC), 0);
  auto piped = FdConn::FromPipes(dummy[0], dup(p[1])).value();
  IOResult pr = piped->TryWrite(big);
  EXPECT_FALSE(pr.err) << pr.err.Message();
  EXPECT_GT(pr.n, 0u);
  EXPECT_LT(pr.n, big.size());
  close(p[0]);
  close(p[1]);
  close(dummy[1]);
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


// The write system calls thread tid has made (syscw of its io file).
long WriteCalls(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/io");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("syscw:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Reads fd to its end in large reads, as a peer that keeps up does, with
// a pause after each so the writer meets a full pipe.
std::string DrainSlowly(int fd) {
  std::string got;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return got;
    got.append(buf.data(), static_cast<size_t>(n));
    std::this_thread::sleep_for(200us);
  }
}

TEST(FdConnTest, PipeWritesGoOutInBatchesThroughAFullPipe) {
  // A blocking pipe (written through a description of its own) and one
  // that is non-blocking already; a write far larger than either pipe.
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4099);
  for (int flags : {O_CLOEXEC, O_CLOEXEC | O_NONBLOCK}) {
    SCOPED_TRACE(flags);
    int p[2], dummy[2];
    ASSERT_EQ(pipe2(p, flags), 0);
    ASSERT_EQ(pipe2(dummy, O_CLOEXEC), 0);
    // The writer's descriptor shares its description with p[1], as
    // standard output shares the local ssh's pipe.
    auto conn = FdConn::FromPipes(dummy[0], dup(p[1])).value();
    const int shared_flags = fcntl(p[1], F_GETFL);
    std::atomic<pid_t> tid{0};
    long calls = -1;
    std::thread writer([&] {
      tid = gettid();
      const long before = WriteCalls(tid);
      IOResult r = conn->Write(big);
      EXPECT_EQ(r.n, big.size());
      EXPECT_FALSE(r.err) << r.err.Message();
      calls = WriteCalls(tid) - before;
      ASSERT_TRUE(conn->CloseWrite().has_value());
    });
    close(p[1]);
    std::string got = DrainSlowly(p[0]);
    writer.join();
    EXPECT_TRUE(got == big) << "got " << got.size() << " bytes";
    // Each write fills what the reader emptied, not PIPE_BUF bytes of it
    // (2,048 writes for these 8 MiB).
    EXPECT_GT(calls, 0);
    EXPECT_LT(calls, 1024);
    // Nobody else's reads or writes of the pipe changed mode.
    EXPECT_EQ(fcntl(p[0], F_GETFL) & O_NONBLOCK, flags & O_NONBLOCK);
    EXPECT_EQ(shared_flags & O_NONBLOCK, flags & O_NONBLOCK);
    close(p[0]);
    close(dummy[1]);
  }
}

TEST(FdConnTest, PipeWriteToAReaderThatLeavesFailsWithWhatWentThrough) {
  int p[2], dummy[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(dummy, O_CLOEXEC), 0);
  auto conn = FdConn::FromPipes(dummy[0], p[1]).value();
  std::thread reader([fd = p[0]] {
    std::vector<char> buf(300000);
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = read(fd, buf.data(), buf.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
  });
  const std::string big(4 << 20, 'q');
  IOResult r = conn->Write(big);
  reader.join();
  EXPECT_TRUE(errors::IsErrno(r.err, EPIPE)) << r.err.Message();
  EXPECT_GE(r.n, 300000u);
  EXPECT_LT(r.n, big.size());
  // The SIGPIPE it raised was taken off the thread, and the mask is back.
  sigset_t pending, mask;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  close(dummy[1]);
}

TEST(FdConnTest, CloseWakesAWriterBlockedOnAFullPipe) {
  int p[2], dummy[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(dummy, O_CLOEXEC), 0);
  auto conn = FdConn::FromPipes(dummy[0], p[1]).value();
  std::atomic<pid_t> tid{0};
  std::thread writer([&] {
    tid = gettid();
    IOResult r = conn->Write(std::string(4 << 20, 'z'));
    EXPECT_EQ(r.err, ErrClosed());
    EXPECT_GT(r.n, 0u);
  });
  EXPECT_TRUE(WaitUntilBlockedInPoll(tid));
  ASSERT_TRUE(conn->Close().has_value());
  writer.join();
  // Our descriptors are gone: the reader sees the end once the pipe is read.
  std::vector<char> buf(1 << 20);
  while (read(p[0], buf.data(), buf.size()) > 0) {
  }
  close(p[0]);
  close(dummy[1]);
}
}  // namespace
}  // namespace stream
