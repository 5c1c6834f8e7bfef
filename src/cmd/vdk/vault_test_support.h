// What the vault command tests share: the program's log text under a home
// directory, and a team vault key made by python3-jwcrypto (an independent
// JOSE implementation) that also opens what the program sealed to it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "jose/jwcrypto_test_util.h"
#include "testing/files.h"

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

// The plaintext of jwe opened with the private JWK; "" (and a failure) when
// it does not open.
inline std::string OpenWithJwcrypto(const nlohmann::json& priv, const std::string& jwe) {
  auto opened =
      jose::testutil::Jwcrypto::Open(nlohmann::json::array({{{"priv", priv}, {"jwe", jwe}}}));
  return opened.is_array() && !opened.empty() ? opened[0].get<std::string>() : "";
}

}  // namespace vdktest
