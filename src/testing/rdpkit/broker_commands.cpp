// rdpkit broker and relay: the transport client and the kind-0 proxy
// against a broker named on the command line; echo-broker: the test broker
// on its own.
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "errors/syserr.h"
#include "local/clientproxy/clientproxy.h"
#include "ossl/ossl.h"
#include "safefile/readfile.h"
#include "testing/fake_broker.h"
#include "testing/rdpkit/commands.h"
#include "text/hex.h"
#include "text/strings.h"

namespace rdpkit {

namespace {

// PEM files are small; this only stops a wrong path from eating memory.
constexpr size_t kPemFileCap = 1 << 20;

}  // namespace

bool ParseWait(const std::string& text, std::chrono::milliseconds* out) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  auto n = text::ParseDecimal(text.substr(0, digits), 0, 24 * 3600 * 1000);
  if (!n) return false;
  const std::string unit = text.substr(digits);
  if (unit == "ms") {
    *out = std::chrono::milliseconds(*n);
  } else if (unit == "s") {
    *out = std::chrono::seconds(*n);
  } else if (unit == "m") {
    *out = std::chrono::minutes(*n);
  } else {
    return false;
  }
  return true;
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "rdpkit: %s\n", msg.c_str());
  return 1;
}

bool ParseBrokerFlags(const Args& args, BrokerFlags* flags, std::string* err,
                      bool allow_accept_wait) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--password-login") {
      flags->password_login = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      *err = "missing value or unknown flag: " + a;
      return false;
    }
    const std::string& v = args[++i];
    if (a == "--dest") {
      flags->dest = v;
    } else if (a == "--ca") {
      flags->ca_files.push_back(v);
    } else if (a == "--cert") {
      flags->cert_file = v;
    } else if (a == "--key") {
      flags->key_file = v;
    } else if (a == "--accept-wait" && allow_accept_wait) {
      if (!ParseWait(v, &flags->accept_wait)) {
        *err = "bad --accept-wait: " + v;
        return false;
      }
    } else {
      *err = "unknown flag: " + a;
      return false;
    }
  }
  if (flags->dest.empty() || flags->cert_file.empty() || flags->key_file.empty()) {
    *err = "--dest, --cert and --key are required";
    return false;
  }
  return true;
}

errors::Result<std::shared_ptr<local::clientproxy::TransportClient>> NewClient(
    const BrokerFlags& flags) {
  local::clientproxy::ClientOptions opts;
  opts.Destination = flags.dest;
  for (const auto& f : flags.ca_files) {
    auto pem = safefile::ReadFile(f, kPemFileCap);
    if (!pem) return errors::Fail(pem.error());
    opts.TrustedServerCA.push_back(std::move(*pem));
  }
  auto cert = safefile::ReadFile(flags.cert_file, kPemFileCap);
  if (!cert) return errors::Fail(cert.error());
  auto key = safefile::ReadFile(flags.key_file, kPemFileCap);
  if (!key) return errors::Fail(key.error());
  opts.ClientCertificate = std::move(*cert);
  opts.ClientPrivateKey = std::move(*key);
  return local::clientproxy::NewTransportClient(std::move(opts));
}

int Broker(const Args& args) {
  BrokerFlags flags;
  if (std::string err; !ParseBrokerFlags(args, &flags, &err, false)) {
    return Fail("usage: broker --dest H:P --ca F --cert F --key F [--password-login]: " + err);
  }
  auto client = NewClient(flags);
  if (!client) return Fail(client.error().Message());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto session = (*client)->CreateSession(c, flags.password_login);
  if (!session) return Fail(session.error().Message());
  auto fp = (*client)->GetRemoteServerCert(c);
  if (!fp) return Fail(fp.error().Message());
  std::printf("session=%s domain=%s password-sha256=%s fingerprint=%s\n",
              session->SessionID.c_str(), session->Domain.c_str(),
              session->Password.empty() ? "" : ossl::Sha256Hex(session->Password).c_str(),
              text::HexEncode(fp->Fingerprint).c_str());
  return 0;
}

int Relay(const Args& args) {
  BrokerFlags flags;
  if (std::string err; !ParseBrokerFlags(args, &flags, &err, true)) {
    return Fail(
        "usage: relay --dest H:P --ca F --cert F --key F [--password-login] [--accept-wait D]: " +
        err);
  }
  auto client = NewClient(flags);
  if (!client) return Fail(client.error().Message());
  // As the launcher does: the port first, then the session.
  auto l = local::clientproxy::OpenLocalListener();
  if (!l) return Fail(l.error().Message());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto session = (*client)->CreateSession(c, flags.password_login);
  cancel();
  if (!session) return Fail(session.error().Message());
  std::printf("listening %s\n", l->listener->Addr().c_str());
  std::fflush(stdout);
  auto proxy = local::clientproxy::NewRDPClientProxy(*client);
  proxy->UseListener(l->listener).SetAcceptWait(flags.accept_wait);
  auto served = proxy->ServeOnce(ctx::Background());
  proxy->CloseListener();
  if (!served) return Fail(served.error().Message());
  return 0;
}

int EchoBroker(const Args& args) {
  const std::string usage = "usage: echo-broker --cert F --key F: ";
  std::string cert_file, key_file;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return Fail(usage + "missing value or unknown flag: " + args[i]);
    if (args[i] == "--cert") {
      cert_file = args[i + 1];
    } else if (args[i] == "--key") {
      key_file = args[i + 1];
    } else {
      return Fail(usage + "unknown flag: " + args[i]);
    }
  }
  if (cert_file.empty() || key_file.empty()) return Fail(usage + "--cert and --key are required");
  auto cert = safefile::ReadFile(cert_file, kPemFileCap);
  if (!cert) return Fail(cert.error().Message());
  auto key = safefile::ReadFile(key_file, kPemFileCap);
  if (!key) return Fail(key.error().Message());

  // Blocked before the broker's threads exist, so they inherit the mask and
  // the signal is taken only by the wait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (int e = pthread_sigmask(SIG_BLOCK, &stop, nullptr); e != 0) {
    return Fail("cannot block SIGTERM: " + errors::ErrnoText(e));
  }
  vdktest::FakeBrokerOptions opts{std::move(*cert), std::move(*key)};
  opts.record_frames = false;  // nobody reads them from outside, and transfers are long
  vdktest::FakeBroker broker(std::move(opts));
  if (broker.Addr().empty()) return Fail("the broker cannot serve with this certificate and key");
  std::printf("listening %s\n", broker.Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace rdpkit
