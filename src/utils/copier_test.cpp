#include "utils/copier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "slog/capture.h"
#include "stream/fdconn.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

// One side of the copier: the copier's stream, and the descriptors the test
// plays the far end with. Over a socket pair both are one descriptor; over
// pipes they are two.
struct End {
  std::shared_ptr<stream::FdConn> conn;
  int peer_read = -1;
  int peer_write = -1;

  static End Socket() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    return {stream::FdConn::FromSocket(sv[0]).value(), sv[1], sv[1]};
  }
  static End Pipes() {
    int to_conn[2], from_conn[2];
    EXPECT_EQ(pipe2(to_conn, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_conn, O_CLOEXEC), 0);
    return {stream::FdConn::FromPipes(to_conn[0], from_conn[1]).value(), from_conn[0], to_conn[1]};
  }
  // The far end stops sending: the copier's read of this side ends.
  void PeerCloseWrite() {
    if (peer_read == peer_write) {
      shutdown(peer_write, SHUT_WR);
    } else {
      close(peer_write);
      peer_write = -1;
    }
  }
  void ClosePeer() {
    if (peer_write >= 0 && peer_write != peer_read) close(peer_write);
    if (peer_read >= 0) close(peer_read);
  }
};

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31 + i / 997) % 251);
  return s;
}

// Routes the default logger into memory for a test. A hook set before the
// code under test starts runs on the logging thread for each record, after
// it is kept and before the logging code goes on: the test acts at a known
// point of another thread's work rather than racing it.
class CaptureLogs {
 public:
  CaptureLogs() : old_(slog::Default()) { slog::SetDefault(slog::Logger(tap_)); }
  ~CaptureLogs() { slog::SetDefault(old_); }
  std::function<void(const slog::Record&)> hook;
  std::vector<std::string> Messages(slog::Level min = slog::Level::kDebug) const {
    std::vector<std::string> out;
    for (const auto& r : capture->Records()) {
      if (r.level >= min) out.push_back(r.message);
    }
    return out;
  }
  std::shared_ptr<slog::CaptureHandler> capture = std::make_shared<slog::CaptureHandler>();

 private:
  class Tap : public slog::Handler {
   public:
    explicit Tap(CaptureLogs& logs) : logs_(logs) {}
    bool Enabled(slog::Level level) const override { return logs_.capture->Enabled(level); }
    errors::Status Handle(const slog::Record& record) override {
      auto st = logs_.capture->Handle(record);
      if (logs_.hook) logs_.hook(record);
      return st;
    }

   private:
    CaptureLogs& logs_;
  };
  std::shared_ptr<Tap> tap_ = std::make_shared<Tap>(*this);
  slog::Logger old_;
};

// True when nothing can be read from fd now and its end has not come.
bool NothingToReadYet(int fd) {
  char buf[1];
  return recv(fd, buf, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN;
}

class CopierBothWaysTest : public ::testing::TestWithParam<bool> {};

TEST_P(CopierBothWaysTest, MovesMegabytesBothWaysWithAHalfCloseInTheMiddle) {
  CaptureLogs logs;
  End a = GetParam() ? End::Socket() : End::Pipes();
  End b = GetParam() ? End::Socket() : End::Pipes();
  auto c = NewCopier(ctx::Background(), 7, true, "port_forward", a.conn, b.conn, "port_forward");
  CopyData(*c);

  const std::string a_to_b = Pattern(4 << 20, 'a');
  const std::string b_to_a = Pattern(4 << 20, 'b');
  std::string got_at_b, got_at_a;
  std::jthread read_b([&] { got_at_b = ReadToEnd(b.peer_read); });
  std::jthread read_a([&] { got_at_a = ReadToEnd(a.peer_read); });

  // First half of B's data, then A's side finishes and is half-closed.
  WriteAll(b.peer_write, std::string_view(b_to_a).substr(0, b_to_a.size() / 2));
  WriteAll(a.peer_write, a_to_b);
  a.PeerCloseWrite();
  read_b.join();  // B's far end reads the end: the copier half-closed B
  EXPECT_EQ(got_at_b, a_to_b);
  c->WaitGroupAB.Wait();
  EXPECT_TRUE(c->Context.Done());  // the first direction's end cancels

  // The other direction keeps copying after the cancel.
  WriteAll(b.peer_write, std::string_view(b_to_a).substr(b_to_a.size() / 2));
  b.PeerCloseWrite();
  read_a.join();
  EXPECT_EQ(got_at_a.size(), b_to_a.size());
  EXPECT_TRUE(got_at_a == b_to_a);

  c->WaitGroup.Wait();
  EXPECT_FALSE(CopierGetError(*c));
  CopierClose(*c);
  EXPECT_TRUE(logs.Messages(slog::Level::kInfo).empty());
  auto debug = logs.Messages();
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Half-closing dst"), 2);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "A => B copyData complete"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "B => A copyData complete"), 1);
  // A port forward half-closes at once.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Waiting for exit-status"), 0);
  const slog::Record first = logs.capture->Records().front();
  ASSERT_NE(first.Find("cid"), nullptr);
  EXPECT_EQ(first.Find("cid")->value.String(), "7");
  EXPECT_EQ(first.Find("copier")->value.String(), "port_forward");
  a.ClosePeer();
  b.ClosePeer();
}

INSTANTIATE_TEST_SUITE_P(SocketsAndPipes, CopierBothWaysTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sockets" : "Pipes"; });

TEST(CopierTest, CloseUnderRunningCopiesEndsCleanlyAsEndOfStream) {
  CaptureLogs logs;
  End a = End::Socket(), b = End::Socket();
  auto c = NewCopier(ctx::Background(), 1, true, "ssh_channel", a.conn, b.conn, "exec");
  CopyData(*c);

  // Both far ends send without pause and count what arrives, until the
  // copier's close ends their connections.
  const std::string chunk = Pattern(64 << 10, 'c');
  std::atomic<size_t> got_a{0}, got_b{0};
  auto send_all = [&](int fd) {
    while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  };
  auto count_all = [](int fd, std::atomic<size_t>& got) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
  };
  {
    std::jthread send_a(send_all, a.peer_write), send_b(send_all, b.peer_write);
    std::jthread count_a(count_all, a.peer_read, std::ref(got_a));
    std::jthread count_b(count_all, b.peer_read, std::ref(got_b));
    while (got_a < (2u << 20) || got_b < (2u << 20)) std::this_thread::sleep_for(1ms);
    CopierClose(*c);
    ASSERT_TRUE(c->WaitGroup.WaitFor(30s));
  }  // the far ends saw their connections end
  EXPECT_TRUE(c->Context.Done());
  EXPECT_EQ(CopierGetError(*c), stream::ErrEOF());
  EXPECT_TRUE(logs.Messages(slog::Level::kInfo).empty());
  a.ClosePeer();
  b.ClosePeer();
}

TEST(CopierTest, CancellingTheParentThenClosingEndsBothDirections) {
  auto [parent, cancel] = ctx::WithCancel(ctx::Background());
  End a = End::Socket(), b = End::Socket();
  auto c = NewCopier(parent, 2, false, "port_forward", a.conn, b.conn, "port_forward");
  CopyData(*c);
  cancel();
  c->Context.Wait();
  CopierClose(*c);
  EXPECT_TRUE(c->WaitGroup.WaitFor(30s));
  a.ClosePeer();
  b.ClosePeer();
}

// Forwards to a stream but offers no half-close, and may fail its writes.
class PlainStream : public stream::ReadWriteCloser {
 public:
  explicit PlainStream(std::shared_ptr<stream::FdConn> s) : s_(std::move(s)) {}
  stream::IOResult Read(std::span<char> buf) override { return s_->Read(buf); }
  stream::IOResult Write(std::span<const char> buf) override {
    if (write_err) return {0, write_err};
    return s_->Write(buf);
  }
  errors::Status Close() override { return s_->Close(); }
  errors::Error write_err;

 private:
  std::shared_ptr<stream::FdConn> s_;
};

TEST(CopierTest, AFailedWriteIsLoggedAndStaysTheFirstError) {
  CaptureLogs logs;
  End a = End::Socket(), b = End::Socket();
  auto plain_b = std::make_shared<PlainStream>(b.conn);
  plain_b->write_err = errors::New("disk on fire");
  auto c = NewCopier(ctx::Background(), 3, true, "ssh_channel", a.conn, plain_b, "exec");
  CopyData(*c);
  WriteAll(a.peer_write, "payload");
  c->WaitGroupAB.Wait();
  CopierClose(*c);  // the other direction now ends as well
  c->WaitGroup.Wait();
  EXPECT_EQ(CopierGetError(*c), plain_b->write_err);
  auto errors_logged = logs.capture->Records();
  auto it = std::find_if(errors_logged.begin(), errors_logged.end(),
                         [](const auto& r) { return r.level == slog::Level::kError; });
  ASSERT_NE(it, errors_logged.end());
  EXPECT_EQ(it->message, "Copying data failed");
  EXPECT_EQ(it->Find("error")->value.String(), "disk on fire");
  a.ClosePeer();
  b.ClosePeer();
}

TEST(CopierTest, ADestinationWithoutHalfCloseIsLeftOpen) {
  End a = End::Socket(), b = End::Socket();
  auto plain_b = std::make_shared<PlainStream>(b.conn);
  auto c = NewCopier(ctx::Background(), 4, true, "port_forward", a.conn, plain_b, "port_forward");
  CopyData(*c);
  a.PeerCloseWrite();
  c->WaitGroupAB.Wait();
  // A half-close would have come before the direction ended: B's far end
  // still has no end of stream.
  EXPECT_TRUE(NothingToReadYet(b.peer_read));
  CopierClose(*c);
  c->WaitGroup.Wait();
  a.ClosePeer();
  b.ClosePeer();
}

TEST(CopierTest, ADirectionsWaitGroupsFallOnlyOnceItsEndIsDone) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A ends first" : "B ends first");
    CaptureLogs logs;
    End a = End::Socket(), b = End::Socket();
    auto c = NewCopier(ctx::Background(), 6, true, "port_forward", a.conn, b.conn, "port_forward");
    conc::WaitGroup& ending = a_first ? c->WaitGroupAB : c->WaitGroupBA;
    // Seen from the cancel itself: the ending direction has not lowered its
    // groups yet.
    std::atomic<bool> cancelled_before_the_groups_fell{false};
    ctx::Registration on_cancel = c->Context.OnDone([&] {
      cancelled_before_the_groups_fell = !ending.WaitFor(0ms) && !c->WaitGroup.WaitFor(0ms);
    });
    CopyData(*c);
    (a_first ? a : b).PeerCloseWrite();
    ending.Wait();
    EXPECT_TRUE(c->Context.Done());
    EXPECT_TRUE(cancelled_before_the_groups_fell);
    char buf[1];
    EXPECT_EQ(recv((a_first ? b : a).peer_read, buf, 1, MSG_DONTWAIT), 0);  // half-closed
    auto debug = logs.Messages();
    EXPECT_EQ(std::count(debug.begin(), debug.end(),
                         a_first ? "A => B copyData complete" : "B => A copyData complete"),
              1);
    on_cancel.Reset();
    CopierClose(*c);
    c->WaitGroup.Wait();
    a.ClosePeer();
    b.ClosePeer();
  }
}

TEST(CopierTest, SessionHalfCloseWaitsForTheExitStatusOrGivesUp) {
  for (bool relayed : {true, false}) {
    SCOPED_TRACE(relayed ? "relayed" : "never relayed");
    CaptureLogs logs;
    End a = End::Socket(), b = End::Socket();
    auto c = NewCopier(ctx::Background(), 5, true, "ssh_channel", a.conn, b.conn, "session");
    c->WaitExitStatus.Add(1);
    bool held_back = false;
    if (relayed) {
      // The owner relays the status once the copier waits for it; by then
      // B must not have been half-closed yet.
      logs.hook = [&](const slog::Record& r) {
        if (r.message != "Waiting for exit-status") return;
        held_back = NothingToReadYet(b.peer_read);
        if (!c->WaitingDone.exchange(true)) c->WaitExitStatus.Done();
      };
    }
    CopyData(*c);
    a.PeerCloseWrite();
    // B's far end sees the end of stream either way.
    EXPECT_EQ(ReadToEnd(b.peer_read), "");
    c->WaitGroupAB.Wait();
    auto debug = logs.Messages();
    auto at = std::find(debug.begin(), debug.end(), "Waiting for exit-status");
    ASSERT_NE(at, debug.end());
    ASSERT_LT(at + 2, debug.end());
    EXPECT_EQ(*(at + 1),
              relayed ? "Half-Close: Got exit-status" : "Half-Close: exit-status timed out");
    EXPECT_EQ(*(at + 2), "Done waiting for exit-status");
    EXPECT_EQ(held_back, relayed);
    CopierClose(*c);
    c->WaitGroup.Wait();
    a.ClosePeer();
    b.ClosePeer();
  }
}

TEST(CopierTest, OwnerErrorsAreKeptFirstAndFieldFilledCopiersKeepErrors) {
  Copier relay;  // filled field by field, with no streams, for its error keeping
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  relay.Context = c;
  relay.CancelFunc = cancel;
  relay.HalfClose = true;
  EXPECT_FALSE(CopierGetError(relay));
  auto first = errors::New("request relay failed");
  CopierSaveError(relay, first);
  CopierSaveError(relay, errors::New("later"));
  EXPECT_EQ(CopierGetError(relay), first);
  CopierClose(relay);
  EXPECT_TRUE(relay.Context.Done());
}

}  // namespace
}  // namespace utils
