// The service record in process: the announcement written in two writes,
// the Agent answering through the announced credentials, and the stop when
// standard input ends while a task ignores its context.
#include "local/helper/helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "conc/event.h"
#include "utils/ugrpc/client.h"

namespace local::helper {
namespace {

using std::chrono_literals::operator""s;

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
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
  auto r = utils::ugrpc::Unary<::helper::GetTasksResponse>(
      **conn, c, [](auto& ch, grpc::ClientContext* rpc, ::helper::GetTasksResponse* resp) {
        return ::helper::Agent::NewStub(ch)->GetTasks(rpc, {}, resp);
      });
  cancel();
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

}  // namespace
}  // namespace local::helper
