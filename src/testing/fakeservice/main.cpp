// fakeservice: the fake service on loopback HTTPS with a real sshd per
// named target and bastion, each trusting the service's SSH CA (built with
// the tests, never installed).
//
//   fakeservice [--target NAME]... [--bastion NAME]... READY_FILE
//
// Once everything serves it writes READY_FILE (JSON: "url", "ca_file" and
// per host its "port" and "user"), then runs until SIGINT or SIGTERM, when
// it stops the sshd servers and the service and exits 0. Exit 1 when
// something could not start, 2 on bad arguments.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/sshd_server.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: fakeservice [--target NAME]... [--bastion NAME]... READY_FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> hosts;
  std::string ready;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--target" || a == "--bastion") && i + 1 < argc) {
      hosts.push_back(argv[++i]);
    } else if (ready.empty() && !a.starts_with("-")) {
      ready = a;
    } else {
      return Usage();
    }
  }
  if (ready.empty()) return Usage();

  // Signals are taken by sigwait below, on this thread only: block them
  // before any thread starts so every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vdktest::FakeService service;
  service.Start();
  if (service.Port() == 0) {
    std::fprintf(stderr, "fakeservice: the HTTPS service did not start\n");
    return 1;
  }
  nlohmann::json out = {{"url", service.Base()},
                        {"ca_file", service.CACertFile().string()},
                        {"hosts", nlohmann::json::object()}};
  const std::string trust = "TrustedUserCAKeys " + service.SSHCA().PublicKeyPath().string();
  std::vector<std::unique_ptr<vdktest::SshdServer>> servers;
  for (const auto& name : hosts) {
    auto sshd = std::make_unique<vdktest::SshdServer>(
        vdktest::SshdServer::Options{.extra_config = {trust}});
    sshd->Start();
    if (sshd->Port() == 0) {
      std::fprintf(stderr, "fakeservice: sshd for %s did not start\n", name.c_str());
      return 1;
    }
    service.AddHost({.name = name,
                     .id = "srv-" + name,
                     .hostname = name + ".internal",
                     .port = sshd->Port(),
                     .login_user = sshd->User(),
                     .host_key_line = sshd->HostPublicKey()});
    out["hosts"][name] = {{"port", sshd->Port()}, {"user", sshd->User()}};
    servers.push_back(std::move(sshd));
  }
  vdktest::WriteFile(ready + ".tmp", out.dump() + "\n", 0600);
  std::rename((ready + ".tmp").c_str(), ready.c_str());

  int sig = 0;
  sigwait(&stop, &sig);
  servers.clear();
  service.Stop();
  return 0;
}
