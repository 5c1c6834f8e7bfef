// The service record in process: the announcement written in two writes,
// the Agent answering through the announced credentials, the stop when
// standard input ends while a task ignores its context, the app served
// while other clients hold all they may, and the app's client dialling
// again only when the server closes its handshake.
#include "local/helper/helper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "conc/event.h"
#include "conc/thread.h"
#include "local/helper/served_helper_test_util.h"
#include "local/helper/storm_test_util.h"
#include "local/state/state.h"
#include "slog/capture.h"
#include "sysfd/sysfd.h"
#include "testing/echo_server.h"
#include "testing/temp_dir.h"
#include "utils/ugrpc/client.h"

namespace local::helper {
namespace {

using std::chrono_literals::operator""s;
using testutil::GetTasks;

// Keeps every write apart.
class Writes final : public stream::Writer {
 public:
  stream::IOResult Write(std::span<const char> buf) override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(buf.data(), buf.size());
    if (writes_.size() == 2) done_.Fire();
    return {buf.size(), {}};
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  conc::Event done_;

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// Ignores its context until released.
class StubbornTask final : public tasks::Task {
 public:
  tasks::status::Status& GetStatus() override { return status_; }
  errors::Status Init(const ctx::Context& c) override {
    ctx_ = c;
    return {};
  }
  void Run() override {
    started.Fire();
    release.AsContext().Wait();
  }
  conc::Event started, release;
  ctx::Context ctx_;

 private:
  tasks::status::Status status_;
};

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void CloseWrite() {
    ::close(w);
    w = -1;
  }
};

TEST(HelperServiceTest, AnnouncesServesAndStopsAtTheEndOfStandardInputDespiteATask) {
  auto svc = HelperService::New(ctx::Background(), "", DefaultClientFactory(), nullptr, nullptr);
  EXPECT_EQ(svc->ListenAddress(), "127.0.0.1:0");
  auto task = std::make_shared<StubbornTask>();
  ASSERT_TRUE(svc->TaskManager().Add(task));

  Pipe in;
  Writes out;
  auto serving =
      std::async(std::launch::async, [&] { return svc->ListenNotifyAndServe(out, in.r); });
  ASSERT_TRUE(out.done_.AsContext().WaitFor(60s));
  ASSERT_TRUE(task->started.AsContext().WaitFor(10s));

  auto writes = out.Get();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], "\n");
  auto line = nlohmann::ordered_json::parse(writes[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"address", "ca", "certificate", "private_key", "server_id"}));
  EXPECT_EQ(line["address"], svc->ListenAddress());
  EXPECT_TRUE(svc->ListenAddress().starts_with("127.0.0.1:"));
  EXPECT_NE(svc->ListenAddress(), "127.0.0.1:0");
  EXPECT_EQ(line["server_id"], "");
  EXPECT_EQ(line["ca"], svc->PeerCA()->CACertificatePEM());

  // The announced credentials reach the Agent, which lists the task.
  local::peersvc::Info info{line["address"], line["ca"], line["certificate"], line["private_key"],
                            ""};
  auto conn = local::peersvc::PeerConn(info, {});
  ASSERT_TRUE(conn);
  auto r = GetTasks(**conn, 20s);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->tasks_size(), 1);
  EXPECT_EQ(r->tasks(0).task_type(), ::helper::TT_OTHER) << "a task without a type of its own";

  // Bytes on standard input change nothing; its end stops the service.
  ASSERT_EQ(::write(in.w, "hello\n", 6), 6);
  EXPECT_EQ(serving.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  in.CloseWrite();
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(serving.get());
  EXPECT_TRUE(svc->Context().Done());
  EXPECT_TRUE(task->ctx_.Done()) << "the task's context ends with the service";
  (*conn)->Close();
  task->release.Fire();  // so that the record can be destroyed
}

// With no thread to be had, a new connection is hung up on and a call ends
// with RESOURCE_EXHAUSTED, not the service; once threads can start again
// both are served.
TEST(HelperServiceTest, AConnectionOrCallNoThreadCanServeIsTurnedAwayAndTheServiceGoesOn) {
  slog::CapturedDefault log(slog::Level::kError);
  vdktest::TempDir tmp;
  testutil::UseDataDir(tmp.Path());
  testutil::ServedHelper served;
  ASSERT_NO_FATAL_FAILURE(served.Start(
      HelperService::New(ctx::Background(), "", DefaultClientFactory(), nullptr, nullptr)));
  HelperService& svc = served.Service();
  ASSERT_TRUE(GetTasks(served.Conn(), 20s));

  conc::FailThreadStartsForTest(1);
  struct Lift {
    ~Lift() { conc::FailThreadStartsForTest(0); }
  } lift;
  {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 60s);
    auto reader = served.Agent().Watch(&cc, {});
    ::helper::WatchEvent ev;
    while (reader->Read(&ev)) {
    }
    const grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
    EXPECT_NE(st.error_message().find("cannot start a thread"), std::string::npos)
        << st.error_message();
  }
  {
    // A client that has not begun its handshake is hung up on at once.
    const int fd = vdktest::ConnectTCP(svc.ListenAddress());
    ASSERT_GE(fd, 0);
    char b;
    EXPECT_EQ(::read(fd, &b, 1), 0);
    ::close(fd);
    bool refused = false;
    for (const auto& r : log.capture->Records()) {
      refused = refused || r.message == "grpc server: no thread for a connection";
    }
    EXPECT_TRUE(refused) << "the connection was not turned away for want of a thread";
  }
  conc::FailThreadStartsForTest(0);

  auto pair = svc.PeerCA()->ClientKeyPair(std::string(kRequiredCommonName));
  ASSERT_TRUE(pair);
  auto conn = local::peersvc::PeerConn(
      {svc.ListenAddress(), svc.PeerCA()->CACertificatePEM(), pair->second, pair->first, ""}, {});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto r = GetTasks(**conn, 20s);
  EXPECT_TRUE(r) << r.error().Message();
  testutil::Watcher watcher(served.Agent());
  auto st = local::state::LoadState("");
  ASSERT_TRUE(st);
  std::optional<::helper::WatchEvent> ev;
  for (int i = 0; i < 200 && !ev; ++i) {
    ASSERT_TRUE(st->Save());
    ev = watcher.Next(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ev) << "a watch after the refusal saw no save";
}

// A TCP peer on loopback that writes reply (maybe nothing) on each
// connection, ends its sending side and reads until the client hangs up,
// so that the client sees an orderly end whatever it sent: with no reply,
// a server giving the connection up in its handshake. Counts the
// connections.
class HangingUpPeer {
 public:
  explicit HangingUpPeer(std::string reply)
      : reply_(std::move(reply)),
        listen_(vdktest::BindLoopback(&port_, 8)),
        stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (!listen_ || !stop_) return;
    thread_ = std::thread([this] {
      for (;;) {
        sysfd::Fd fd(vdktest::AcceptUnlessStopped(listen_.get(), stop_.get()));
        if (!fd) return;
        ++accepted;
        (void)vdktest::SendAll(fd.get(), reply_);
        ::shutdown(fd.get(), SHUT_WR);
        char b[4096];
        for (;;) {
          pollfd p[2] = {{fd.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
          const int r = ::poll(p, 2, -1);
          if (r < 0 && errno == EINTR) continue;
          if (r < 0 || p[1].revents != 0 || ::read(fd.get(), b, sizeof b) <= 0) break;
        }
      }
    });
  }
  ~HangingUpPeer() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  bool Listening() const { return thread_.joinable(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::atomic<int> accepted{0};

 private:
  const std::string reply_;
  int port_ = 0;
  sysfd::Fd listen_;
  sysfd::Fd stop_;
  std::thread thread_;
};

// The app's client dials again when the server closes the connection in
// its handshake, three attempts in all, and on no other failure: a server
// whose answer is no TLS fails the call at its first attempt.
TEST(HelperServiceTest, TheAppDialsAgainOnlyWhenItsHandshakeIsClosedThreeAttemptsInAll) {
  auto ca = local::peersvc::CA::New();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto pair = ca->ClientKeyPair(std::string(kRequiredCommonName));
  ASSERT_TRUE(pair) << pair.error().Message();
  const struct {
    const char* name;
    std::string reply;
    int attempts;
    int closed;
  } cases[] = {
      {"closed at once", "", testutil::kAppAttempts, testutil::kAppAttempts},
      {"answered in plain HTTP", "HTTP/1.1 400 Bad Request\r\n\r\n", 1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HangingUpPeer peer(tc.reply);
    ASSERT_TRUE(peer.Listening());
    auto conn = local::peersvc::PeerConn(
        {peer.Address(), ca->CACertificatePEM(), pair->second, pair->first, ""}, {});
    ASSERT_TRUE(conn) << conn.error().Message();
    const auto call = testutil::CallAsTheApp(**conn, 60s);
    ASSERT_FALSE(call.result);
    EXPECT_EQ(testutil::ClosedInHandshake(call.result.error()), tc.closed > 0)
        << call.result.error().Message();
    EXPECT_EQ(call.closed, tc.closed);
    EXPECT_EQ(peer.accepted, tc.attempts);
  }
}

// Neither connections that never finish their handshake, dialled again
// whenever one is closed, nor one client holding more Watch calls than
// the server has threads keep the app's own client out: it connects and
// calls once a second and is served. The refusals are logged about once a
// second, not once each.
TEST(HelperServiceTest, TheAppIsServedThroughAStormOfUnfinishedConnectionsAndAGreedyClient) {
  slog::CapturedDefault log(slog::Level::kWarn);
  vdktest::TempDir tmp;
  testutil::UseDataDir(tmp.Path());
  testutil::ServedHelper served;
  ASSERT_NO_FATAL_FAILURE(served.Start(
      HelperService::New(ctx::Background(), "", DefaultClientFactory(), nullptr, nullptr)));
  HelperService& svc = served.Service();
  auto pair = svc.PeerCA()->ClientKeyPair(std::string(kRequiredCommonName));
  ASSERT_TRUE(pair);
  const local::peersvc::Info info{svc.ListenAddress(), svc.PeerCA()->CACertificatePEM(),
                                  pair->second, pair->first, ""};

  // The greedy client: 70 Watch calls on one connection. The storm begins
  // once the server has taken or refused every one of them, however long a
  // loaded machine takes to set them up: the app's calls then meet a client
  // that holds all it may, not one still asking, and the count read below
  // is the server's last word on it.
  constexpr int kWatches = 70;
  testutil::GreedyClient greedy;
  const auto started = greedy.Start(info, kWatches);
  ASSERT_TRUE(started) << started.error().Message();
  const auto settled = greedy.SaveUntilSettled(std::chrono::steady_clock::now() + 120s);
  ASSERT_TRUE(settled) << settled.error().Message();
  ASSERT_GE(greedy.watching, utils::ugrpc::kDefaultMaxStreamsPerConnection);

  const auto start = std::chrono::steady_clock::now();
  testutil::UnfinishedStorm storm(svc.ListenAddress(), 64);
  // The first call goes in once the storm fills the handshakes' pool: a
  // connection of its own has been dropped and dialled again.
  while (storm.redials == 0 && std::chrono::steady_clock::now() < start + 120s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int redials_at_first = storm.redials;
  ASSERT_GT(redials_at_first, 0) << "the storm never filled the pool";
  // Every call is served. Its deadline only bounds a hung test: how long a
  // call takes through the storm is the machine's load, not the server's
  // fairness, which shows as a call refused (turned away, or its connection
  // dropped in its handshake on each of the client's attempts) whatever the
  // deadline. The app's connection carries its hello from the moment it
  // exists, yet on a loaded machine 15 of the storm's may come in before
  // that hello does and see it given up as silent: the client then dials
  // again, as a real one reconnects. That stays rare, and a second attempt
  // is through.
  constexpr int kCalls = 10;
  std::string failures;
  int ok = 0;
  int closed = 0;
  int most_closed = 0;
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < kCalls; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(i));
    auto conn = local::peersvc::PeerConn(info, {});
    ASSERT_TRUE(conn);
    const auto called = std::chrono::steady_clock::now();
    const auto call = testutil::CallAsTheApp(**conn, 60s);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - called));
    closed += call.closed;
    most_closed = std::max(most_closed, call.closed);
    if (call.result) {
      ++ok;
    } else {
      failures += call.result.error().Message() + "\n";
    }
  }
  // For measuring on a loaded machine (--gtest_output=xml, --gtest_repeat).
  RecordProperty("callsServed", ok);
  RecordProperty("slowestCallMs", static_cast<int>(slowest.count()));
  RecordProperty("handshakesClosed", closed);
  EXPECT_EQ(ok, kCalls) << failures;
  EXPECT_LE(most_closed, 1) << "a call was dialled again more than once";
  EXPECT_LE(closed, 3) << "attempts closed in their handshake, of " << kCalls << " calls";
  EXPECT_GT(storm.redials, redials_at_first) << "the storm went on";
  EXPECT_LE(greedy.watching, utils::ugrpc::kDefaultMaxStreamsPerConnection)
      << "one connection's calls beyond its share were served";
  int lines = 0;
  for (const auto& r : log.capture->Records()) lines += r.message == utils::ugrpc::kRefusedAtLimit;
  // Measured after the lines were counted, from before the storm began, so
  // that every line counted falls within it.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, seconds.count() + 1);
}

}  // namespace
}  // namespace local::helper
