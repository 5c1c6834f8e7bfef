// Test support for the helper service's limits: the app's own call (dialled
// again when the server closes its connection in the handshake), plain
// connections that never begin a handshake (each dialled again as soon as
// the server closes it, so that they keep the handshakes' pool full), and a
// client holding more Watch calls on its one connection than a connection
// may have. The helper's tests and the benchmark of the app's call through
// such a storm share them. Each runs on threads of its own, joined by its
// destructor; the accessors may be read from any thread.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "helper.grpc.pb.h"
#include "local/peersvc/peersvc.h"
#include "local/state/state.h"
#include "rpcstatus/rpcstatus.h"
#include "testing/echo_server.h"
#include "utils/ugrpc/client.h"
#include "utils/ugrpc/tls.h"

namespace local::helper::testutil {

// The text our TLS client fails its handshake with when the server closes
// the connection before the handshake is through, as the server does with
// the oldest connection that has not sent a byte when its handshakes fill
// their pool.
inline constexpr std::string_view kClosedInHandshake = utils::ugrpc::kHandshakePeerClosed;

// Whether err, a failure to connect, is the server closing the connection
// in its handshake: Unavailable with exactly the TLS client's text. A
// connection that cannot be dialled, a handshake the server's answer fails,
// and the end of the call's context are other failures.
inline bool ClosedInHandshake(const errors::Error& err) {
  auto s = errors::As<rpcstatus::Status>(err);
  return s && s->code == rpcstatus::Code::kUnavailable && s->message == kClosedInHandshake;
}

// Attempts the app's client makes at a call, the first included.
inline constexpr int kAppAttempts = 3;

struct AppCall {
  errors::Result<::helper::GetTasksResponse> result;
  int closed = 0;  // attempts the server closed in their handshake
};

// The app's call as its client makes it: GetTasks on helper.Agent over
// conn (connecting first when it has no connection), within limit. When the
// server closes the connection in its handshake the client dials again, as
// a client reconnects, up to attempts in all; any other failure ends the
// call.
inline AppCall CallAsTheApp(utils::ugrpc::ClientConn& conn, std::chrono::milliseconds limit,
                            int attempts = kAppAttempts) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), limit);
  AppCall call;
  for (int attempt = 1;; ++attempt) {
    auto channel = conn.Channel(c);
    if (channel) {
      call.result = utils::ugrpc::Invoke<::helper::GetTasksResponse>(
          c, [&](grpc::ClientContext* rpc, ::helper::GetTasksResponse* resp) {
            return ::helper::Agent::NewStub(*channel)->GetTasks(rpc, {}, resp);
          });
      break;
    }
    const bool closed = ClosedInHandshake(channel.error());
    call.closed += closed ? 1 : 0;
    if (!closed || attempt >= attempts) {
      call.result = errors::Fail(channel.error());
      break;
    }
  }
  cancel();
  return call;
}

// The same in one attempt, where nothing gives the server cause to close a
// connection.
inline errors::Result<::helper::GetTasksResponse> GetTasks(utils::ugrpc::ClientConn& conn,
                                                           std::chrono::milliseconds limit) {
  return CallAsTheApp(conn, limit, 1).result;
}

// Plain TCP connections that never start a handshake, each dialled again
// as soon as the server closes it.
class UnfinishedStorm {
 public:
  UnfinishedStorm(const std::string& addr, size_t n) {
    thread_ = std::thread([this, addr, n] {
      std::vector<pollfd> fds(n);
      for (auto& p : fds) p = {vdktest::ConnectTCP(addr), POLLIN, 0};
      while (!stop_) {
        (void)::poll(fds.data(), fds.size(), 50);
        for (auto& p : fds) {
          if (p.fd >= 0 && p.revents == 0) continue;
          if (p.fd >= 0) ::close(p.fd);
          p = {vdktest::ConnectTCP(addr), POLLIN, 0};
          ++redials;
        }
      }
      for (auto& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
      }
    });
  }
  ~UnfinishedStorm() {
    stop_ = true;
    thread_.join();
  }
  UnfinishedStorm(const UnfinishedStorm&) = delete;
  UnfinishedStorm& operator=(const UnfinishedStorm&) = delete;

  std::atomic<int> redials{0};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One connection with many Watch calls on it, each read on a thread of its
// own: a call is watching once it has seen an event, and turned away when
// it ends without having seen one.
class GreedyClient {
 public:
  // Connects and starts the calls. Fails when the connection cannot be
  // made; the calls' own ends are counted, not failures.
  errors::Status Start(const local::peersvc::Info& info, int calls) {
    auto conn = local::peersvc::PeerConn(info, {});
    if (!conn) return errors::Fail(conn.error());
    conn_ = std::move(*conn);
    auto channel = conn_->Channel(ctx::Background());
    if (!channel) return errors::Fail(channel.error());
    stub_ = ::helper::Agent::NewStub(*channel);
    calls_ = std::vector<grpc::ClientContext>(size_t(calls));
    for (auto& call : calls_) {
      threads_.emplace_back([this, &call] {
        auto reader = stub_->Watch(&call, {});
        ::helper::WatchEvent ev;
        bool seen = false;
        while (reader->Read(&ev)) {
          if (!seen) ++watching;
          seen = true;
        }
        if (!seen) ++turned_away;
        (void)reader->Finish();
      });
    }
    return {};
  }
  // Saves the state every 50 ms until every call is watching or turned
  // away: the server has then taken or refused each one, so the client
  // holds all it may and asks for nothing more. Fails when a save fails or
  // the calls have not all settled by the deadline, which only bounds a
  // hung test.
  errors::Status SaveUntilSettled(std::chrono::steady_clock::time_point deadline) {
    auto st = local::state::LoadState("");
    if (!st) return errors::Fail(st.error());
    const int calls = int(calls_.size());
    while (watching + turned_away < calls) {
      if (std::chrono::steady_clock::now() > deadline) {
        return errors::Fail(errors::Errorf("of %d calls %d watching and %d turned away",
                                           int64_t(calls), int64_t(watching.load()),
                                           int64_t(turned_away.load())));
      }
      if (auto saved = st->Save(); !saved) return saved;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }
  ~GreedyClient() {
    for (auto& c : calls_) c.TryCancel();
    for (auto& t : threads_) t.join();
  }

  std::atomic<int> watching{0};
  std::atomic<int> turned_away{0};

 private:
  std::unique_ptr<utils::ugrpc::ClientConn> conn_;
  std::unique_ptr<::helper::Agent::Stub> stub_;
  std::vector<grpc::ClientContext> calls_;
  std::vector<std::thread> threads_;
};

}  // namespace local::helper::testutil
