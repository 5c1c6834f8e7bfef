#include "local/sshclient/keepalive.h"

#include "conc/thread.h"
#include "duration/duration.h"
#include "logfields/logfields.h"
#include "terminal/writer.h"
#include "text/sprintf.h"

namespace local::sshclient {

errors::Result<std::unique_ptr<ServerAlive>> ServerAlive::Start(std::shared_ptr<ssh::Client> conn,
                                                                std::chrono::seconds interval,
                                                                int count_max, std::string server) {
  std::unique_ptr<ServerAlive> a(new ServerAlive());
  if (interval <= std::chrono::seconds::zero()) return a;
  auto [c, stop] = ctx::WithCancel(ctx::Background());
  a->stop_ = stop;
  auto started = conc::StartThreadInto(a->thread_, [c = c, conn = std::move(conn), interval,
                                                    count_max, server = std::move(server)] {
    const slog::Logger l = slog::Default();
    // A server that hung up is not one that stopped answering: the
    // keep-alives end with the connection.
    auto [alive, ended] = ctx::WithCancel(c);
    auto watch = conc::StartThread([&conn, alive = alive, ended = ended] {
      (void)conn->Wait(alive);
      ended();
    });
    if (!watch) {
      // Keep-alives that could not see the connection end would count
      // a closed one as a dead server: this connection ends instead.
      l.Error("no thread to watch the connection's keep-alives", logfields::Error(watch.error()));
      conn->Close();
      return;
    }
    detail::KeepAlive(
        alive, conn->Conn(), interval, count_max,
        [&] {
          // Nothing for count_max + 1 intervals, count_max keep-alives
          // unanswered: a dead host or a cut network, where everything
          // over the connection would hang for good.
          l.Error(text::Sprintf(kServerNotResponding, server));
          (void)terminal::Stderr().Write(terminal::SafeText::Sprintf(kServerNotResponding, server) +
                                         "\n");
          conn->Close();
        },
        l);
    ended();
    watch->join();
  });
  if (!started) return errors::Fail(errors::Errorf("starting keep-alives: %w", started.error()));
  return a;
}

ServerAlive::~ServerAlive() {
  if (!thread_.joinable()) return;
  stop_();
  thread_.join();
}

namespace detail {

void KeepAlive(const ctx::Context& c, ssh::Connection& conn, ctx::Duration interval, int count_max,
               const std::function<void()>& gone, const slog::Logger& l) {
  using Clock = std::chrono::steady_clock;
  // As OpenSSH counts: any packet from the server shows it is there and
  // resets the count, and a keep-alive is due only after an interval in
  // which nothing came; a reply queued behind bulk data is not missed.
  int unanswered = 0;
  auto checked = Clock::now();
  auto next = duration::SaturatingAdd(checked, interval);
  while (true) {
    if (c.WaitFor(next - Clock::now())) return;
    const auto now = Clock::now();
    const auto last = conn.LastReceived();
    if (last > checked) unanswered = 0;
    checked = now;
    if (now - last < interval) {
      next = duration::SaturatingAdd(last, interval);
      continue;
    }
    if (++unanswered > count_max) {
      gone();
      return;
    }
    next = duration::SaturatingAdd(now, interval);
    // The reply is awaited until the next check at most, so one that never
    // comes does not stop the later keep-alives; a late reply still takes
    // its own place among the replies. Checks missed while waiting are not
    // made up: at most one follows at once.
    auto [wait, cancel] = ctx::WithDeadline(c, next);
    auto reply = conn.SendGlobalRequest(wait, kKeepAliveRequest, true);
    cancel();
    if (!reply && c.Done()) return;
    if (!reply && !errors::Is(reply.error(), ctx::DeadlineExceeded()))
      l.Error("failed to send ssh keepalive", logfields::Error(reply.error()));
  }
}

}  // namespace detail

}  // namespace local::sshclient
