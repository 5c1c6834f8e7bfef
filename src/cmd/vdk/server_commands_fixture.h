// The home of the server-access command tests: a temporary HOME holding one
// enrolled account (its tokens valid far into the future) of a fake service
// on loopback HTTPS, and runs of the real program in it without a terminal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vdk/run_vdk.h"
#include "testing/files.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"

namespace vdktest {

inline constexpr char kAccountID[] = "11111111-1111-4111-8111-111111111111";

class ServerCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Data());
    WriteFile(Data() / "vdk.conf", "section network {\n  tls_use_bundled_cas = false\n}\n");
  }

  // Writes the state file with the one account; client_token "" leaves the
  // account without a login.
  void Seed(const std::string& client_token = "client-token",
            const std::string& expires = "2099-01-01T00:00:00Z",
            const std::string& team_name = "acme") {
    nlohmann::ordered_json team{{"id", kAccountID},
                                {"name", team_name},
                                {"user", "ann"},
                                {"url", Base() + "/v1"},
                                {"token", "device-token"},
                                {"last_used", 1700000000},
                                {"client_token", client_token},
                                {"client_token_expires", expires},
                                {"token_refresh_after", "2099-01-01T00:00:00Z"},
                                {"product_type", ""}};
    nlohmann::ordered_json state{
        {"version", "v1"}, {"teams", {team}}, {"default_team", kAccountID}};
    WriteFile(Data() / "state.json", state.dump(4));
  }

  Ran Run(std::vector<std::string> args,
          std::map<std::string, std::optional<std::string>> vars = {}) {
    vars.emplace("SSL_CERT_FILE", https_.CACertFile().string());
    vars.emplace("VDK_KEYRING", "system");
    // The bridge key's smallest size keeps key generation short.
    vars.emplace("VDK_PROXY_CMD_HOST_KEY_SIZE", "2048");
    return RunVdk(args, {.home = home_.Path().string(), .vars = vars, .detached = true});
  }

  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void Start() {
    https_.Start();
    port_ = https_.Port();
  }

  std::filesystem::path Data() const {
    return home_.Path() / "Library" / "Application Support" / "Vardeko";
  }

  TempDir home_;
  HttpsTestServer https_;
  // A port nobody listens on until Start: the account's URL must be known
  // before the state is seeded, and commands that must not call the service
  // fail loudly when they do.
  int port_ = 9;
};

}  // namespace vdktest
