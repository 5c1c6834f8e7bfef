// The bridge for the tests, as the real ssh's ProxyCommand: the bridge
// itself, with its own fake client, whose planner hands over an in-process
// client straight to sshd on loopback instead of asking the service. The
// per-user directories follow HOME.
//   proxycommand_test_bridge PORT USER CLIENT_KEY KNOWN_HOSTS [options]
// options: --alive N (the hop's ServerAliveInterval), --alive-count N (its
// ServerAliveCountMax), --forward-agent (the
// hop's ForwardAgent), --local-agent (the client also takes the agent
// SSH_AUTH_SOCK names, as out of proxy mode), --form 1|3 (the channel relay), --conditional (the
// planning fails on a pending access request), --unreachable (the planning
// fails plainly), --log FILE (the binary traffic log), --done FILE (where
// the exit status goes once the bridge has ended), --odd-host-name (the
// hop's HostName carries ESC, BEL and CR after the address, as a service's
// text may), --thread-seam FILE (signal SIGRTMIN+N, N below 10, makes every
// N-th thread start from then on fail, none for 0; SIGRTMIN+10+N, N below
// 16, makes the N-th start from then on fail, and only that one, 0 taking
// back one not yet met; SIGRTMIN+26 sent with a value N, by sigqueue, holds
// the bridge to N threads from then on, 0 taking the limit back;
// SIGRTMIN+27 sent with a value 100 R + K makes the K-th start of role R
// from then on fail, and only that one (R: 0 session, 1 relay, 2 reply
// queue; K 0 taking back one not yet met); each is acknowledged by a line
// "every N", "once NN", "limit N" or "role R K" appended to FILE),
// --refuse-start N (the N-th thread start from the
// bridge's own start fails, and only that one), --refuse-role ROLE K (the
// K-th start of that role from the bridge's own start fails, and only that
// one: dial, server, session, relay, reply queue, deadline timer or group
// reaper), --refuse-run-start N (the
// N-th thread start of the whole run, from its first on, fails, and only
// that one; FILE of --done then has a second line, "met" or "unmet", as it
// has for --refuse-role).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "appdir/appdir.h"
#include "client/sdk/errors.h"
#include "conc/group.h"
#include "conc/thread.h"
#include "local/proxycommand/bridge.h"
#include "local/proxycommand/fake_client.h"
#include "local/proxycommand/logformat.h"
#include "netaddr/netaddr.h"
#include "sigend/sigend.h"
#include "slog/slog.h"
#include "ssh/connection.h"
#include "sshutils/conf/defaults.h"
#include "stream/fdconn.h"
#include "xclient/conf/vdkopts.h"

namespace {

using namespace local::proxycommand;

// Clears the screen, rings and returns to the start of the line, raw.
constexpr std::string_view kOddHostName = "127.0.0.1\x1b[2J\a\r";

struct Options {
  int port = 0;
  std::string user, client_key, known_hosts;
  int alive = 0;
  int alive_count = -1;
  bool forward_agent = false;
  bool local_agent = false;
  bool conditional = false;
  bool unreachable = false;
  bool v3 = true;
  bool odd_host_name = false;
  std::string log, done;
  unsigned refuse_start = 0, refuse_run_start = 0;
  const char* refuse_role = nullptr;
  unsigned refuse_role_start = 0;
};

// The roles a start may be refused by, as --refuse-role names them; the
// first three are those a session through a master starts (SIGRTMIN+27).
constexpr const char* kRoles[] = {
    kSessionThreads, kRelayThreads,         ssh::ReplyQueue::kThreadRole,  kDialThreads,
    kServerThreads,  ctx::kTimerThreadRole, conc::Group::kReaperThreadRole};
constexpr int kSessionRoles = 3;

// Where the thread seam's signals are acknowledged.
int seam_fd = -1;

// SIGRTMIN+n: every n-th thread start fails from now on (0: none).
// SIGRTMIN+10+n: the n-th start from now fails, once (0: none).
// SIGRTMIN+26 with the value n: starts fail while n threads run (0: none).
// SIGRTMIN+27 with the value 100 r + k: the k-th start of role r from now
// fails, once (k 0: none).
constexpr int kOnceSignals = 10;
constexpr int kLimitSignal = kOnceSignals + 16;
constexpr int kRoleSignal = kLimitSignal + 1;
void OnSeamSignal(int sig, siginfo_t* info, void*) {
  const unsigned n = unsigned(sig - SIGRTMIN);
  if (n == kRoleSignal) {
    const int v = info->si_value.sival_int;
    const int role = v / 100, k = v % 100;
    if (role < 0 || role >= kSessionRoles || k < 0) return;
    conc::FailThreadStartForTest(unsigned(k), kRoles[role]);
    char line[] = "role 0 00\n";
    line[5] = char('0' + role);
    line[7] = char('0' + k / 10);
    line[8] = char('0' + k % 10);
    (void)!::write(seam_fd, line, sizeof line - 1);
    return;
  }
  if (n == kLimitSignal) {
    const unsigned limit = unsigned(info->si_value.sival_int);
    conc::LimitThreadsForTest(limit);
    char line[32] = "limit ";
    size_t len = 6;
    char digits[12];
    size_t k = 0;
    for (unsigned v = limit; k == 0 || v != 0; v /= 10) digits[k++] = char('0' + v % 10);
    while (k > 0) line[len++] = digits[--k];
    line[len++] = '\n';
    (void)!::write(seam_fd, line, len);
    return;
  }
  if (n >= kOnceSignals) {
    conc::FailThreadStartForTest(n - kOnceSignals);
    char line[] = "once 00\n";
    line[5] = char('0' + (n - kOnceSignals) / 10);
    line[6] = char('0' + (n - kOnceSignals) % 10);
    (void)!::write(seam_fd, line, sizeof line - 1);
    return;
  }
  conc::FailThreadStartsForTest(n);
  char line[] = "every 0\n";
  line[6] = char('0' + n);
  (void)!::write(seam_fd, line, sizeof line - 1);
}

class LoopbackPlanner : public HopPlanner {
 public:
  explicit LoopbackPlanner(Options o) : o_(std::move(o)) {}

  errors::Result<std::shared_ptr<local::sshclient::Client>> GetInProcessClient(
      const ctx::Context&, std::shared_ptr<client::sdk::ProxyCommandClient>, const std::string&,
      const std::optional<client::sdk::UserAccessMethod>&, const client::sdk::RequestOptions&,
      const std::vector<std::string>&) override {
    if (o_.conditional) {
      return errors::Fail(errors::Errorf("access conditions not met: %w",
                                         errors::Make(client::sdk::ConditionalError{
                                             "access request sent", {"In Progress", "ar-1"}})));
    }
    if (o_.unreachable) return errors::Fail(errors::New("no route to the test target"));
    auto h = std::make_unique<sshutils::conf::Host>();
    h->User = o_.user;
    h->HostName = o_.odd_host_name ? std::string(kOddHostName) : std::string("127.0.0.1");
    h->Port = o_.port;
    h->IdentityFile = sshutils::conf::StringList{o_.client_key};
    h->UserKnownHostsFile = sshutils::conf::StringList{o_.known_hosts};
    if (o_.alive > 0) h->ServerAliveInterval = o_.alive;
    if (o_.alive_count >= 0) h->ServerAliveCountMax = o_.alive_count;
    if (o_.forward_agent) h->ForwardAgent = true;
    auto vo = xclient::conf::GetVDKOpts(*h);
    vo->AgentEnable = true;
    vo->AgentKeys = {o_.client_key};
    sshutils::conf::PopulateDefaults(*h);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(o_.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return errors::Fail(errors::New("connect to sshd failed"));
    (void)netaddr::SetNoDelay(fd);
    ssh::Client::Ends ends{netaddr::LocalOf(fd), netaddr::PeerOf(fd)};
    auto s = ssh::NewFdStream(fd, fd, true);
    if (!s) return errors::Fail(s.error());
    auto client = std::make_shared<local::sshclient::InProcessClient>(
        "127.0.0.1", std::move(h), *s, !o_.local_agent, local::sshclient::NullCallbacks());
    client->StreamEnds = ends;
    return std::shared_ptr<local::sshclient::Client>(client);
  }

 private:
  Options o_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: proxycommand_test_bridge PORT USER CLIENT_KEY KNOWN_HOSTS ...\n");
    return 2;
  }
  Options o;
  o.port = std::atoi(argv[1]);
  o.user = argv[2];
  o.client_key = argv[3];
  o.known_hosts = argv[4];
  for (int i = 5; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--alive" && i + 1 < argc) {
      o.alive = std::atoi(argv[++i]);
    } else if (a == "--alive-count" && i + 1 < argc) {
      o.alive_count = std::atoi(argv[++i]);
    } else if (a == "--form" && i + 1 < argc) {
      o.v3 = std::string_view(argv[++i]) != "1";
    } else if (a == "--log" && i + 1 < argc) {
      o.log = argv[++i];
    } else if (a == "--done" && i + 1 < argc) {
      o.done = argv[++i];
    } else if (a == "--forward-agent") {
      o.forward_agent = true;
    } else if (a == "--local-agent") {
      o.local_agent = true;
    } else if (a == "--conditional") {
      o.conditional = true;
    } else if (a == "--unreachable") {
      o.unreachable = true;
    } else if (a == "--odd-host-name") {
      o.odd_host_name = true;
    } else if (a == "--refuse-start" && i + 1 < argc) {
      o.refuse_start = unsigned(std::atoi(argv[++i]));
    } else if (a == "--refuse-role" && i + 2 < argc) {
      const std::string_view name = argv[++i];
      for (const char* role : kRoles)
        if (name == role) o.refuse_role = role;
      o.refuse_role_start = unsigned(std::atoi(argv[++i]));
      if (o.refuse_role == nullptr) {
        std::fprintf(stderr, "unknown role %s\n", argv[i - 1]);
        return 2;
      }
    } else if (a == "--refuse-run-start" && i + 1 < argc) {
      o.refuse_run_start = unsigned(std::atoi(argv[++i]));
    } else if (a == "--thread-seam" && i + 1 < argc) {
      seam_fd = ::open(argv[++i], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      struct sigaction sa {};
      sa.sa_sigaction = OnSeamSignal;
      sa.sa_flags = SA_RESTART | SA_SIGINFO;
      for (int n = 0; n <= kRoleSignal && SIGRTMIN + n <= SIGRTMAX; ++n)
        ::sigaction(SIGRTMIN + n, &sa, nullptr);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  // Before anything of the run starts a thread.
  if (o.refuse_run_start > 0) conc::FailThreadStartForTest(o.refuse_run_start);
  // The bridge's own end, for a test to see that it came: with whether the
  // refused start was reached.
  auto ended = [&](int rc) {
    const unsigned unmet = conc::FailThreadStartForTest(0);
    if (o.done.empty()) return rc;
    std::ofstream done(o.done);
    done << "rc=" << rc << "\n";
    if (o.refuse_run_start > 0 || o.refuse_role != nullptr)
      done << (unmet > 0 ? "unmet\n" : "met\n");
    return rc;
  };
  auto failed = [&](const errors::Error& err) {
    std::fprintf(stderr, "bridge failed: %s\n", err.Message().c_str());
    return ended(1);
  };
  appdir::SetCurrent(appdir::New(appdir::kAppName));

  FakeClientParams p;
  p.target = "relayed";
  p.planner = [o](const vdk::config::Config&,
                  const ClientOptions&) -> errors::Result<std::unique_ptr<HopPlanner>> {
    return std::unique_ptr<HopPlanner>(std::make_unique<LoopbackPlanner>(o));
  };
  auto dialer = std::make_shared<FakeClient>(slog::Default(), std::move(p));
  BridgeSettings s;
  s.Target = "someone@relayed";
  s.Dialer = dialer;
  s.BridgeV3 = o.v3;
  s.CleanupDelay = std::chrono::milliseconds(100);
  if (!o.log.empty()) {
    int fd = ::open(o.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto out = stream::FdConn::FromPipes(::open("/dev/null", O_RDONLY | O_CLOEXEC), fd);
    if (!out) return failed(out.error());
    s.Observer = NewSerializingRequestObserver(ctx::Background(), *out);
    if (s.Observer->Done().Done() && s.Observer->Err()) return failed(s.Observer->Err());
  }
  // A hang-up only cancels the bridge, which then ends in order.
  auto [bc, hang_up] = ctx::WithCancel(ctx::Background());
  auto watch = sigend::Watch::Start(nullptr);
  if (!watch) return failed(watch.error());
  sigend::InOrder in_order([hang_up](int) { hang_up(); }, {.ordinary = {SIGHUP}});
  int rc = 0;
  if (o.refuse_start != 0) conc::FailThreadStartForTest(o.refuse_start);
  if (o.refuse_role != nullptr) conc::FailThreadStartForTest(o.refuse_role_start, o.refuse_role);
  {
    auto bridge = NewBridgeServer(bc, slog::Default(), std::move(s));
    auto io = stream::FdConn::FromPipes(::dup(0), ::dup(1));
    if (!io) return failed(io.error());
    auto r = bridge->ListenAndServe(*io, *io);
    if (!r) {
      std::fprintf(stderr, "bridge failed: %s\n", r.error().Message().c_str());
      rc = 1;
    }
  }
  ended(rc);
  (*watch)->EndIfCaught();
  return rc;
}
