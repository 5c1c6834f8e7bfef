// rdpkit view: the end of an RDP launch as the launcher runs it. A broker
// of our own starts in this process (an echo on its TransportRDP stream), a
// loopback listener is opened and a session created, and then the viewer
// located under --apps-root is set up and run beside the kind-0 proxy.
//
//   rdpkit view [--user U] [--domain D] [--fingerprint HEX] [--cert FILE]
//               [--gateway] [--share DIR] [--title T] [--config FILE]
//               [--apps-root DIR] [--accept-wait D]  <password
//
// The password is standard input without one trailing line break. The
// viewer's platform tools (mdls, osascript, open) come from PATH.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "local/clientproxy/clientproxy.h"
#include "local/rdpto/run_viewer.h"
#include "local/rdpto/viewer.h"
#include "process/process.h"
#include "safefile/readfile.h"
#include "slog/slog.h"
#include "testing/fake_broker.h"
#include "testing/rdpkit/commands.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "text/hex.h"
#include "vdk/config/config.h"

namespace rdpkit {
namespace {

constexpr size_t kFileCap = 1 << 20;
constexpr size_t kPasswordCap = 64 << 10;

struct ViewFlags {
  std::string user, domain, fingerprint_hex, cert_file, share, title = "rdpkit", config_file;
  bool gateway = false;
  std::string apps_root = local::rdpto::DefaultPlatform().appsRoot;
  std::chrono::milliseconds accept_wait = local::clientproxy::kAcceptWait;
};

bool ParseViewFlags(const Args& args, ViewFlags* f, std::string* err) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--gateway") {
      f->gateway = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      *err = "missing value or unknown flag: " + a;
      return false;
    }
    const std::string& v = args[++i];
    if (a == "--user") {
      f->user = v;
    } else if (a == "--domain") {
      f->domain = v;
    } else if (a == "--fingerprint") {
      f->fingerprint_hex = v;
    } else if (a == "--cert") {
      f->cert_file = v;
    } else if (a == "--share") {
      f->share = v;
    } else if (a == "--title") {
      f->title = v;
    } else if (a == "--config") {
      f->config_file = v;
    } else if (a == "--apps-root") {
      f->apps_root = v;
    } else if (a == "--accept-wait") {
      if (!ParseWait(v, &f->accept_wait)) {
        *err = "bad --accept-wait: " + v;
        return false;
      }
    } else {
      *err = "unknown flag: " + a;
      return false;
    }
  }
  return true;
}

errors::Result<std::string> ReadPassword() {
  std::string pw;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) return errors::Fail(errors::New("reading the password from stdin failed"));
    if (n == 0) break;
    pw.append(buf, static_cast<size_t>(n));
    if (pw.size() > kPasswordCap) return errors::Fail(errors::New("password too long"));
  }
  if (!pw.empty() && pw.back() == '\n') pw.pop_back();
  return pw;
}

// The broker's certificate and the client's RSA key pair, made afresh.
struct BrokerCerts {
  vdktest::TempDir dir;
  vdktest::TestCA ca{"rdpkit CA"};
  vdktest::CertAndKey server = ca.IssueServer({"broker.rdpkit"});
  vdktest::CertAndKey client = vdktest::OpensslSelfSigned(dir.Path(), "client", {}, true);
};

// The launch's failure as the process's exit code: the viewer's own exit
// status when that is the error, else 1.
int ExitCode(const errors::Error& err) {
  if (auto exit = errors::Cast<process::ExitError>(err); exit && exit->status.code > 0) {
    return exit->status.code;
  }
  return 1;
}

}  // namespace

int View(const Args& args) {
  ViewFlags f;
  if (std::string err; !ParseViewFlags(args, &f, &err)) return Fail("usage: view: " + err);
  auto password = ReadPassword();
  if (!password) return Fail(password.error().Message());

  local::rdpto::ViewerSetup setup;
  setup.dest = f.title;
  setup.title = f.title;
  setup.username = f.user;
  setup.share = f.share;
  setup.gatewayConnection = f.gateway;
  setup.proxyAddress = "127.0.0.1";
  vdk::config::Config conf;
  if (!f.config_file.empty()) {
    auto loaded = vdk::config::Load(f.config_file);
    if (!loaded) return Fail(loaded.error().Message());
    conf = *loaded;
    setup.conf = std::make_shared<const vdk::config::Config>(conf);
  }
  if (!f.fingerprint_hex.empty()) {
    auto fp = text::HexDecode(f.fingerprint_hex);
    if (!fp) return Fail("bad --fingerprint: " + f.fingerprint_hex);
    setup.serverFingerprint = local::rdpto::RemoteServerCertFingerprint{*fp};
  }
  if (!f.cert_file.empty()) {
    auto pem = safefile::ReadFile(f.cert_file, kFileCap);
    if (!pem) return Fail(pem.error().Message());
    auto cert = keyutil::UnmarshalX509Certificate(*pem);
    if (!cert) return Fail(cert.error().Message());
    setup.serverPublicCert = *cert;
  }

  const slog::Logger log = slog::Default();
  auto viewer = local::rdpto::newRDPViewer(log, local::rdpto::Platform{f.apps_root});
  if (auto st = viewer->LocateClient(conf); !st) return Fail(st.error().Message());

  BrokerCerts certs;
  vdktest::FakeBrokerOptions bo{certs.server.cert_pem, certs.server.key_pem};
  vdktest::FakeBroker broker(bo);
  local::clientproxy::ClientOptions co;
  co.Destination = broker.Addr();
  co.TrustedServerCA = {certs.server.cert_pem};
  co.ClientCertificate = certs.client.cert_pem;
  co.ClientPrivateKey = certs.client.key_pem;
  auto client = local::clientproxy::NewTransportClient(std::move(co));
  if (!client) return Fail(client.error().Message());

  // As the launcher does: the port first, then the session.
  auto l = local::clientproxy::OpenLocalListener();
  if (!l) return Fail(l.error().Message());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto session = (*client)->CreateSession(c, /*password_login=*/true);
  cancel();
  if (!session) return Fail(session.error().Message());
  setup.session = *session;
  setup.session.Password = *password;
  setup.session.Domain = f.domain;
  setup.proxyPort = l->port;
  std::printf("listening %s\n", l->listener->Addr().c_str());
  std::fflush(stdout);

  auto proxy = local::clientproxy::NewRDPClientProxy(*client);
  proxy->UseListener(l->listener).SetAcceptWait(f.accept_wait);
  auto st =
      local::rdpto::setupAndRunViewer(log, ctx::Background(), *proxy, *viewer, setup, std::nullopt);
  proxy->CloseListener();
  if (!st) {
    Fail(st.error().Message());
    return ExitCode(st.error());
  }
  return 0;
}

}  // namespace rdpkit
