// The trust stores a user's machine may hold, each trusting the fake
// service, for the rows that run a command end to end with each:
//   S  the service's CA alone, as SSL_CERT_FILE;
//   R  the system's bundle with the service's CA added, as SSL_CERT_FILE
//      (what a user's system store holds);
//   D  a folder of 1,000 certificates and the service's CA, rehashed, as
//      SSL_CERT_DIR alone (the system store's file beside it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "process/process.h"
#include "rootcerts/rootcerts.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace vdkbench {

enum class Store { kS = 0, kR = 1, kD = 2 };

inline const char* StoreName(Store s) {
  switch (s) {
    case Store::kS:
      return "S: the CA alone";
    case Store::kR:
      return "R: the system bundle and the CA";
    default:
      return "D: a folder of 1,000 and the CA";
  }
}

class TrustStores {
 public:
  static constexpr int kFolderCertificates = 1000;

  // Made in a folder of its own; error() says what failed.
  explicit TrustStores(std::filesystem::path ca_file) : ca_file_(std::move(ca_file)) {
    const std::string ca = vdktest::ReadFile(ca_file_);
    vdktest::WriteFile(bundle_file(), vdktest::ReadFile(rootcerts::SystemStoreFile()) + ca);
    std::filesystem::create_directories(folder());
    vdktest::WriteFile(folder() / "service-ca.pem", ca);
    for (int i = 0; i < kFolderCertificates; ++i) {
      vdktest::WriteFile(folder() / ("root-" + std::to_string(i) + ".pem"),
                         vdktest::TestCA("enterprise root " + std::to_string(i)).CertPEM());
    }
    process::Command rehash;
    rehash.name = "openssl";
    rehash.args = {"rehash", folder().string()};
    rehash.stdout_sink = process::Sink::Discard();
    if (auto done = process::Run(ctx::Background(), rehash); !done) {
      error_ = "openssl rehash: " + done.error().Message();
    }
  }

  const std::string& error() const { return error_; }

  // The variables that name store s: (name, value), value unset for none.
  std::vector<std::pair<std::string, std::optional<std::string>>> Env(Store s) const {
    switch (s) {
      case Store::kS:
        return {{"SSL_CERT_FILE", ca_file_.string()}, {"SSL_CERT_DIR", {}}};
      case Store::kR:
        return {{"SSL_CERT_FILE", bundle_file().string()}, {"SSL_CERT_DIR", {}}};
      default:
        return {{"SSL_CERT_FILE", {}}, {"SSL_CERT_DIR", folder().string()}};
    }
  }

  // curl's arguments that trust store s.
  std::vector<std::string> CurlArgs(Store s) const {
    switch (s) {
      case Store::kS:
        return {"--cacert", ca_file_.string()};
      case Store::kR:
        return {"--cacert", bundle_file().string()};
      default:
        return {"--capath", folder().string()};
    }
  }

  // cmd with the variables of store s.
  void Apply(Store s, process::Command& cmd) const {
    for (const auto& [name, value] : Env(s)) {
      if (value) {
        cmd.SetEnv(name, *value);
      } else {
        cmd.UnsetEnv(name);
      }
    }
  }

 private:
  std::filesystem::path bundle_file() const { return dir_.Path() / "bundle.pem"; }
  std::filesystem::path folder() const { return dir_.Path() / "certs"; }

  std::filesystem::path ca_file_;
  vdktest::TempDir dir_;
  std::string error_;
};

}  // namespace vdkbench
