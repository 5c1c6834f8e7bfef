// The layers every helper method runs in, driven over real mutual TLS by
// the client our own programs use (PeerConn): the common-name check on
// unary and streaming methods, recovery from a throwing handler, the status
// a handler's error reaches the client with, and the call context ending
// with the call.
#include "local/helper/interceptors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "conc/event.h"
#include "local/helper/agent.h"
#include "local/peersvc/peersvc.h"
#include "rpcstatus/rpcstatus.h"
#include "slog/capture.h"
#include "utils/ugrpc/client.h"
#include "utils/ugrpc/server.h"

namespace local::helper {
namespace {

namespace ug = utils::ugrpc;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

// Answers by method: see each operation. Counts the calls that got through.
class FakeAgent final : public AgentServer {
 public:
  std::atomic<int> calls{0};
  conc::Event handle_url_ended;
  conc::Event watch_ended;
  errors::Error handle_url_err;

  std::string RequiredCommonName() const override { return std::string(kRequiredCommonName); }
  errors::Result<::helper::GetAccountsResponse> GetAccounts(
      const ctx::Context&, const ::helper::GetAccountsRequest&) override {
    ++calls;
    throw std::runtime_error("boom");
  }
  errors::Result<::helper::GetTasksResponse> GetTasks(const ctx::Context&,
                                                      const ::helper::GetTasksRequest&) override {
    ++calls;
    ::helper::GetTasksResponse r;
    r.add_tasks()->set_id("t1");
    return r;
  }
  errors::Result<::helper::CancelTaskResponse> CancelTask(
      const ctx::Context&, const ::helper::CancelTaskRequest&) override {
    ++calls;
    return errors::Fail(errors::New("plain failure"));
  }
  errors::Status Watch(const ::helper::WatchRequest&, Agent_WatchServer& s) override {
    ++calls;
    ::helper::WatchEvent ev;
    ev.set_event_type(::helper::WET_TASKS_UPDATE);
    if (auto st = s.Send(ev); !st) return st;
    s.Context().Wait();
    watch_ended.Fire();
    return errors::Fail(s.Context().Err());
  }
  errors::Result<::helper::OpenDashboardResponse> OpenDashboard(
      const ctx::Context&, const ::helper::OpenDashboardRequest&) override {
    ++calls;
    return errors::Fail(rpcstatus::New(rpcstatus::Code::kNotFound, "no such account"));
  }
  errors::Result<::helper::HandleURLResponse> HandleURL(
      const ctx::Context& c, const ::helper::HandleURLRequest&) override {
    ++calls;
    c.Wait();
    handle_url_err = c.Err();
    handle_url_ended.Fire();
    return errors::Fail(c.Err());
  }
  errors::Result<::helper::LoginResponse> Login(const ctx::Context&,
                                                const ::helper::LoginRequest&) override {
    ++calls;
    return errors::Fail(Unimplemented("Login"));
  }
  errors::Result<::helper::LogoutResponse> Logout(const ctx::Context&,
                                                  const ::helper::LogoutRequest&) override {
    return errors::Fail(Unimplemented("Logout"));
  }
  errors::Result<::helper::UseAccountResponse> UseAccount(
      const ctx::Context&, const ::helper::UseAccountRequest&) override {
    return errors::Fail(Unimplemented("UseAccount"));
  }
  errors::Result<::helper::RemoveAccountResponse> RemoveAccount(
      const ctx::Context&, const ::helper::RemoveAccountRequest&) override {
    return errors::Fail(Unimplemented("RemoveAccount"));
  }
  errors::Status AddAccount(const ::helper::AddAccountRequest&, Agent_AddAccountServer&) override {
    return errors::Fail(Unimplemented("AddAccount"));
  }
  errors::Status UIActions(Agent_UIActionsServer& s) override {
    ++calls;
    while (s.Recv()) {
    }
    return {};
  }
};

// A helper.Agent server on 127.0.0.1 with FakeAgent inside the layers, TLS
// from a fresh authority unless plaintext; log records captured.
class Fixture {
 public:
  explicit Fixture(bool tls = true) {
    prev_log_ = slog::Default();
    slog::SetDefault(slog::Logger(capture));
    std::tie(service_ctx, cancel_service) = ctx::WithCancel(ctx::Background());
    icp = std::make_shared<Interceptors>(service_ctx);
    service = std::make_unique<AgentService>(agent, icp);
    auto ca_r = local::peersvc::CA::New();
    EXPECT_TRUE(ca_r);
    ca = std::make_unique<local::peersvc::CA>(std::move(*ca_r));
    ug::ServerOptions opts;
    if (tls) {
      auto cfg = ca->TLSConfig();
      EXPECT_TRUE(cfg);
      opts.Creds = ug::NewTLSWithALPNDisabled(&*cfg);
    }
    auto s = ug::Server::New({service.get()}, opts);
    EXPECT_TRUE(s);
    server = std::move(*s);
    icp->SetAuthLookup(
        [this](const grpc::ServerContext& call) { return server->AuthInfoOf(call); });
    auto l = ug::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener = std::move(*l);
    addr = listener->Addr();
    serving = std::thread([this] { (void)server->Serve(ctx::Background(), *listener); });
  }
  ~Fixture() {
    cancel_service();
    server->Shutdown();
    serving.join();
    slog::SetDefault(prev_log_);
  }

  // A connection with a client certificate of this authority for cn.
  std::unique_ptr<ug::ClientConn> Conn(const std::string& cn) {
    auto pair = ca->ClientKeyPair(cn);
    EXPECT_TRUE(pair);
    auto conn =
        local::peersvc::PeerConn({addr, ca->CACertificatePEM(), pair->second, pair->first, ""}, {});
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }
  std::unique_ptr<::helper::Agent::Stub> Stub(ug::ClientConn& conn) {
    auto ch = conn.Channel(ctx::Background());
    EXPECT_TRUE(ch) << ch.error().Message();
    return ::helper::Agent::NewStub(*ch);
  }
  std::vector<slog::Record> Logged(std::string_view message) const {
    std::vector<slog::Record> out;
    for (auto& r : capture->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<slog::CaptureHandler> capture = std::make_shared<slog::CaptureHandler>();
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  ctx::Context service_ctx;
  ctx::CancelFunc cancel_service;
  std::shared_ptr<Interceptors> icp;
  std::unique_ptr<AgentService> service;
  std::unique_ptr<local::peersvc::CA> ca;
  std::unique_ptr<ug::Server> server;
  std::unique_ptr<ug::Listener> listener;
  std::string addr;
  std::thread serving;

 private:
  slog::Logger prev_log_;
};

std::string AttrText(const slog::Record& r, std::string_view key) {
  const slog::Attr* a = r.Find(key);
  return a ? a->value.String() : "<none>";
}

void Limit(grpc::ClientContext& cc) { cc.set_deadline(std::chrono::system_clock::now() + 20s); }

TEST(InterceptorsTest, AnotherCommonNameIsRefusedOnUnaryAndStreamMethodsBeforeTheHandler) {
  Fixture f;
  auto conn = f.Conn("other");
  auto stub = f.Stub(*conn);

  std::vector<std::pair<std::string, grpc::Status>> got;
  {
    grpc::ClientContext cc;
    Limit(cc);
    ::helper::GetTasksResponse resp;
    got.emplace_back("/helper.Agent/GetTasks", stub->GetTasks(&cc, {}, &resp));
  }
  {
    grpc::ClientContext cc;
    Limit(cc);
    auto reader = stub->Watch(&cc, {});
    ::helper::WatchEvent ev;
    EXPECT_FALSE(reader->Read(&ev));
    got.emplace_back("/helper.Agent/Watch", reader->Finish());
  }
  {
    grpc::ClientContext cc;
    Limit(cc);
    auto rw = stub->UIActions(&cc);
    rw->WritesDone();
    got.emplace_back("/helper.Agent/UIActions", rw->Finish());
  }
  EXPECT_EQ(f.agent->calls, 0);
  auto records = f.Logged(
      "grpcAuth: Authentication failed: client certificate needs different common name for this "
      "RPC");
  ASSERT_EQ(records.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].first);
    EXPECT_EQ(got[i].second.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(got[i].second.error_message(), kWrongCommonName);
    EXPECT_EQ(AttrText(records[i], "requiredCommonName"), "vardeko-gui");
    EXPECT_EQ(AttrText(records[i], "subjectCommonName"), "other");
    EXPECT_EQ(AttrText(records[i], "method"), got[i].first);
    EXPECT_TRUE(AttrText(records[i], "remoteAddr").starts_with("127.0.0.1:"))
        << AttrText(records[i], "remoteAddr");
  }
}

TEST(InterceptorsTest, AThrowingHandlerGivesInternalAndTheConnectionServesOn) {
  Fixture f;
  auto conn = f.Conn("vardeko-gui");
  auto stub = f.Stub(*conn);
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext cc;
    Limit(cc);
    ::helper::GetAccountsResponse resp;
    grpc::Status st = stub->GetAccounts(&cc, {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "Internal Error");
  }
  grpc::ClientContext cc;
  Limit(cc);
  ::helper::GetTasksResponse resp;
  ASSERT_TRUE(stub->GetTasks(&cc, {}, &resp).ok());
  ASSERT_EQ(resp.tasks_size(), 1);
  EXPECT_EQ(resp.tasks(0).id(), "t1");

  auto panics = f.Logged("Panic in gRPC Method");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(AttrText(panics[0], "panic"), "boom");
  EXPECT_NE(AttrText(panics[0], "stack"), "<none>");
}

TEST(InterceptorsTest, HandlerErrorsReachTheClientWithTheirStatus) {
  Fixture f;
  auto conn = f.Conn("vardeko-gui");
  auto stub = f.Stub(*conn);
  struct Case {
    std::string name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain error",
       [&](grpc::ClientContext* cc) {
         ::helper::CancelTaskResponse r;
         return stub->CancelTask(cc, {}, &r);
       },
       grpc::StatusCode::UNKNOWN, "plain failure"},
      {"status error",
       [&](grpc::ClientContext* cc) {
         ::helper::OpenDashboardResponse r;
         return stub->OpenDashboard(cc, {}, &r);
       },
       grpc::StatusCode::NOT_FOUND, "no such account"},
      {"not offered",
       [&](grpc::ClientContext* cc) {
         ::helper::LoginResponse r;
         return stub->Login(cc, {}, &r);
       },
       grpc::StatusCode::UNIMPLEMENTED, "method Login not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext cc;
    Limit(cc);
    grpc::Status st = c.call(&cc);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
}

TEST(InterceptorsTest, TheCallContextEndsWithTheClientsDeadlineOrCancellation) {
  Fixture f;
  auto conn = f.Conn("vardeko-gui");
  auto stub = f.Stub(*conn);
  {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 300ms);
    ::helper::HandleURLResponse r;
    EXPECT_EQ(stub->HandleURL(&cc, {}, &r).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    ASSERT_TRUE(f.agent->handle_url_ended.AsContext().WaitFor(10s));
    EXPECT_FALSE(f.agent->handle_url_err.IsNil());
  }
  {
    grpc::ClientContext cc;
    Limit(cc);
    auto reader = stub->Watch(&cc, {});
    ::helper::WatchEvent ev;
    ASSERT_TRUE(reader->Read(&ev));
    EXPECT_EQ(ev.event_type(), ::helper::WET_TASKS_UPDATE);
    cc.TryCancel();
    EXPECT_TRUE(f.agent->watch_ended.AsContext().WaitFor(10s));
    (void)reader->Finish();
  }
}

TEST(InterceptorsTest, TheEndOfTheServiceContextEndsAStreamInProgress) {
  Fixture f;
  auto conn = f.Conn("vardeko-gui");
  auto stub = f.Stub(*conn);
  grpc::ClientContext cc;
  Limit(cc);
  auto reader = stub->Watch(&cc, {});
  ::helper::WatchEvent ev;
  ASSERT_TRUE(reader->Read(&ev));
  f.cancel_service();
  EXPECT_TRUE(f.agent->watch_ended.AsContext().WaitFor(10s));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST(InterceptorsTest, APlaintextConnectionHasNoTLSClientCertificate) {
  Fixture f(/*tls=*/false);
  ug::ClientConn conn(f.addr, {});
  auto ch = conn.Channel(ctx::Background());
  ASSERT_TRUE(ch);
  grpc::ClientContext cc;
  Limit(cc);
  ::helper::GetTasksResponse resp;
  grpc::Status st = ::helper::Agent::NewStub(*ch)->GetTasks(&cc, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "No TLS Client certificate presented");
  EXPECT_EQ(f.agent->calls, 0);
  for (const auto& r : f.capture->Records()) {
    EXPECT_FALSE(r.message.starts_with("grpcAuth")) << "nothing is logged for a plaintext peer";
  }
}

}  // namespace
}  // namespace local::helper
