// A tiny SSH server on standard input and output for the interoperability
// tests: the real ssh reaches it as its ProxyCommand. It serves the
// transport with every algorithm this package supports and the host keys
// named on its command line, accepts the user authentication service, and
// refuses every authentication with "publickey", so ssh ends after its key
// exchange and one encrypted round trip.
//   ssh_test_peer HOSTKEY...
// With --login, it takes logins through this package's server side instead:
// METHODS ("password", "keyboard-interactive" or both, comma-separated) are
// needed in that order, each a partial success until the last. The password
// is PASSWORD; keyboard-interactive asks "Code: " (echoed, answer 4711) and
// "Password: " (PASSWORD). A logged-in client's exec request is answered
// with the methods that succeeded, comma-separated, and exit status 0.
//   ssh_test_peer --login PASSWORD METHODS HOSTKEY...
// With SSH_TEST_PEER_LOG set to a file, each step is appended to it, for a
// failing test to show.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "ssh/algorithms.h"
#include "ssh/connection.h"
#include "ssh/signer.h"
#include "ssh/transport.h"
#include "ssh/userauth.h"

namespace {

// Appends a line to the file SSH_TEST_PEER_LOG names, if any.
void Log(const std::string& line) {
  static FILE* f = [] {
    const char* path = std::getenv("SSH_TEST_PEER_LOG");
    return path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
  }();
  if (f == nullptr) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::fprintf(f, "%lld.%03lld [%d] %s\n", static_cast<long long>(ms / 1000),
               static_cast<long long>(ms % 1000), int(getpid()), line.c_str());
  std::fflush(f);
}

std::string Said(const errors::Status& s) { return s ? "ok" : s.error().Message(); }

struct Login {
  std::string Password;
  std::vector<std::string> Methods;
};

// Authenticates the client as login asks, then answers one exec request.
int ServeLogin(const ctx::Context& c, ssh::Transport& t, const Login& login) {
  size_t done = 0;
  auto decide = [&](std::string_view method, bool right) {
    if (!right || done >= login.Methods.size() || login.Methods[done] != method)
      return ssh::AuthDecision::kFailure;
    return ++done == login.Methods.size() ? ssh::AuthDecision::kSuccess
                                          : ssh::AuthDecision::kPartial;
  };
  ssh::ServerAuthConfig cfg;
  for (const auto& m : login.Methods) {
    if (m == ssh::kAuthPassword) {
      cfg.PasswordCallback = [&](const std::string&, const std::string& password) {
        return decide(ssh::kAuthPassword, password == login.Password);
      };
    } else if (m == ssh::kAuthKeyboardInteractive) {
      cfg.KeyboardInteractiveCallback = [&](const std::string&, const std::string&,
                                            const ssh::ChallengeFunc& challenge) {
        auto answers =
            challenge("test login", "two questions", {{"Code: ", true}, {"Password: ", false}});
        bool right = answers && answers->size() == 2 && (*answers)[0] == "4711" &&
                     (*answers)[1] == login.Password;
        return decide(ssh::kAuthKeyboardInteractive, right);
      };
    }
  }
  auto who = ssh::ServeAuthentication(c, t, cfg);
  if (!who) {
    Log("authentication: " + who.error().Message());
    std::fprintf(stderr, "test peer: %s\n", who.error().Message().c_str());
    return 1;
  }
  std::string methods;
  for (const auto& m : who->Methods) methods += (methods.empty() ? "" : ",") + m;
  Log("logged in by " + methods);

  ssh::ConnectionConfig cc;
  cc.AcceptChannels = true;
  ssh::Connection conn(t, cc);
  errors::Status ended;
  std::jthread run([&] { ended = conn.Run(c); });
  auto nc = conn.AcceptChannel(c);
  if (!nc) Log("accept: " + nc.error().Message());
  if (nc) {
    Log("channel " + nc->Type());
    auto ch = nc->Accept(c, {}, ssh::ChannelRequests::kRead);
    while (ch) {
      auto r = (*ch)->NextRequest(c);
      if (!r) {
        Log("requests: " + r.error().Message());
        break;
      }
      Log("request " + r->Type);
      if (r->WantReply) (void)(*ch)->Reply(c, r->Type == "exec");
      if (r->Type != "exec") continue;
      Log("write: " + Said((*ch)->Write(c, ssh::AsBytes(methods + "\n"))));
      auto sent = (*ch)->SendRequest(c, "exit-status", false, ssh::Writer().Uint32(0).Data());
      Log("exit-status: " + (sent ? std::string("ok") : sent.error().Message()));
      Log("EOF: " + Said((*ch)->CloseWrite(c)));
      Log("close: " + Said((*ch)->Close(c)));
      Log("closed: " + Said((*ch)->WaitClosed(c)));
      break;
    }
  }
  // As a real server does, leave ending the connection to the client: it
  // sends its disconnect after the session's close, and fails (exit 255,
  // "send disconnect: Broken pipe") when this process, the reader of its
  // pipe, has gone already.
  run.join();
  Log("connection ended: " + Said(ended));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Login> login;
  if (argc >= 4 && std::string_view(argv[1]) == "--login") {
    login = Login{argv[2], {}};
    std::stringstream methods(argv[3]);
    for (std::string m; std::getline(methods, m, ',');) login->Methods.push_back(m);
    argv += 3;
    argc -= 3;
  }
  ssh::ServerConfig cfg;
  cfg.Version = "SSH-2.0-VDK-TEST";
  cfg.KeyExchanges = ssh::SupportedKeyExchanges();
  cfg.Ciphers = ssh::SupportedCiphers();
  cfg.MACs = ssh::SupportedMACs();
  cfg.HostKeyAlgorithms = ssh::SupportedHostKeyAlgorithms();
  cfg.BannerLines = {"test peer banner"};
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i]);
    std::stringstream text;
    text << f.rdbuf();
    auto signer = ssh::ParsePrivateKey(text.str());
    if (!signer) {
      std::fprintf(stderr, "test peer: %s: %s\n", argv[i], signer.error().Message().c_str());
      return 2;
    }
    cfg.HostKeys.push_back(*signer);
  }
  auto stream = ssh::NewFdStream(0, 1, false);
  if (!stream) return 2;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto t = ssh::Transport::NewServer(c, *stream, cfg);
  if (!t) {
    std::fprintf(stderr, "test peer: handshake: %s\n", t.error().Message().c_str());
    return 1;
  }
  if (login) {
    int rc = ServeLogin(c, **t, *login);
    cancel();
    return rc;
  }
  while (true) {
    auto p = (*t)->ReadPacket(c);
    if (!p) break;
    uint8_t type = (*p)[0];
    if (type == ssh::kMsgServiceRequest) {
      ssh::Reader r(*p);
      (void)r.Byte();
      auto name = r.Text();
      (void)(*t)->WritePacket(c,
                              ssh::Writer(ssh::kMsgServiceAccept).String(name ? *name : "").Data());
    } else if (type == 50) {  // USERAUTH_REQUEST: refuse
      (void)(*t)->WritePacket(c, ssh::Writer(51).NameList({"publickey"}).Bool(false).Data());
    }
  }
  cancel();
  return 0;
}
