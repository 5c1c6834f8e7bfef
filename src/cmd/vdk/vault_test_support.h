// What the vault command tests share: the program's log text under a home
// directory, a team vault key made by python3-jwcrypto (an independent
// JOSE implementation) that also opens what the program sealed to it, and
// a revealed value sealed by it to the key a reveal request carried.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vdk/run_vdk.h"
#include "jose/jwcrypto_test_util.h"
#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace vdktest {

// Every log file's text under home.
inline std::string LogsUnder(const std::filesystem::path& home) {
  std::string all;
  const auto dir = home / "Library" / "Logs" / "Vardeko";
  if (!std::filesystem::exists(dir)) return all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) all += ReadFile(e.path());
  }
  return all;
}

// A fresh RSA key pair: {"priv": private JWK, "pub": the key set a service
// serves at "vault/jwks.json"}.
inline nlohmann::json MakeVaultKey() {
  nlohmann::json key = jose::testutil::Jwcrypto::Run(R"(
k = jwk.JWK.generate(kty="RSA", size=2048)
print(json.dumps({"priv": k.export_private(), "pub": json.loads(k.export_public())}))
)",
                                                     nlohmann::json::object());
  nlohmann::json pub = key["pub"];
  pub["alg"] = "RSA-OAEP-256";
  pub["use"] = "enc";
  return {{"priv", key["priv"]}, {"pub", nlohmann::json{{"keys", {pub}}}}};
}

// payload sealed as a compact JWE (RSA-OAEP-256, A256GCM) to the public
// JWK a reveal request carried, as the service answers it.
inline std::string SealToRequestKey(nlohmann::json pub, const std::string& payload) {
  pub.erase("alg");
  nlohmann::json sealed =
      jose::testutil::Jwcrypto::Run(R"(
t = jwe.JWE(inp["payload"].encode(), json_encode({"alg": "RSA-OAEP-256", "enc": "A256GCM"}))
t.add_recipient(jwk.JWK.from_json(json.dumps(inp["jwk"])))
print(json.dumps({"jwe": t.serialize(compact=True)}))
)",
                                    nlohmann::json{{"jwk", pub}, {"payload", payload}});
  return sealed["jwe"];
}

// The vault command tests' fixture: a home whose configuration leaves out
// the bundled CAs, the fake service on loopback, and the program run
// without a terminal in workload-token mode against it.
class VaultCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Data());
    WriteFile(Data() / "vdk.conf", "section network {\n  tls_use_bundled_cas = false\n}\n");
    ASSERT_NO_FATAL_FAILURE(service_.Start());
  }

  // The program's surroundings with a workload token, and these variables
  // besides.
  VdkEnv WorkloadEnv(const std::map<std::string, std::optional<std::string>>& extra = {}) {
    std::map<std::string, std::optional<std::string>> vars = {
        {"SSL_CERT_FILE", service_.CACertFile().string()},
        {"HXV_TOKEN", "wl-token"},
        {"HXV_ADDR", service_.Base()},
        {"VDK_KEYRING", "system"}};
    for (const auto& [k, v] : extra) vars[k] = v;
    return {.home = home_.Path().string(), .vars = vars, .detached = true};
  }
  // `vdk ARGS...` there, without a terminal.
  Ran RunWorkload(const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& extra = {}) {
    return RunVdk(args, WorkloadEnv(extra));
  }
  // A failure with message on standard error and nothing on standard output.
  static void ExpectFailure(const Ran& r, const std::string& message) {
    EXPECT_EQ(r.code, 1) << message;
    EXPECT_THAT(r.err, ::testing::HasSubstr("error: " + message + "\n"));
    EXPECT_EQ(r.out, "") << message;
  }
  std::filesystem::path Data() const {
    return home_.Path() / "Library" / "Application Support" / "Vardeko";
  }
  std::string Logs() const { return LogsUnder(home_.Path()); }

  TempDir home_;
  FakeService service_;
};

// The plaintext of jwe opened with the private JWK; "" (and a failure) when
// it does not open.
inline std::string OpenWithJwcrypto(const nlohmann::json& priv, const std::string& jwe) {
  auto opened =
      jose::testutil::Jwcrypto::Open(nlohmann::json::array({{{"priv", priv}, {"jwe", jwe}}}));
  return opened.is_array() && !opened.empty() ? opened[0].get<std::string>() : "";
}

}  // namespace vdktest
