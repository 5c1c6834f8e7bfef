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
#include <unistd.h>

#include <cstdio>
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
    std::fprintf(stderr, "test peer: %s\n", who.error().Message().c_str());
    return 1;
  }
  std::string methods;
  for (const auto& m : who->Methods) methods += (methods.empty() ? "" : ",") + m;

  ssh::ConnectionConfig cc;
  cc.AcceptChannels = true;
  ssh::Connection conn(t, cc);
  std::jthread run([&] { (void)conn.Run(c); });
  auto nc = conn.AcceptChannel(c);
  if (nc) {
    auto ch = nc->Accept(c);
    while (ch) {
      auto r = (*ch)->NextRequest(c);
      if (!r) break;
      if (r->WantReply) (void)(*ch)->Reply(c, r->Type == "exec");
      if (r->Type != "exec") continue;
      (void)(*ch)->Write(c, ssh::AsBytes(methods + "\n"));
      (void)(*ch)->SendRequest(c, "exit-status", false, ssh::Writer().Uint32(0).Data());
      (void)(*ch)->CloseWrite(c);
      (void)(*ch)->Close(c);
      (void)(*ch)->WaitClosed(c);
      break;
    }
  }
  conn.Close(c);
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
