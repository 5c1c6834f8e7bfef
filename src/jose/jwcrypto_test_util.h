// Test support: python3-jwcrypto, an independent JOSE implementation, to
// check that what we seal opens elsewhere. Header-only, for tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "process/process.h"

namespace jose::testutil {

// python3-jwcrypto, an independent JOSE implementation, driven with JSON on
// stdin and answering JSON on stdout.
class Jwcrypto {
 public:
  static bool Available() {
    if (!std::filesystem::exists("/usr/bin/python3")) return false;
    process::Command cmd;
    cmd.name = "/usr/bin/python3";
    cmd.args = {"-c", "import jwcrypto.jwe"};
    return process::Run(ctx::Background(), cmd).has_value();
  }

  static nlohmann::json Run(std::string_view script, const nlohmann::json& input) {
    static constexpr char kPrelude[] = R"(
import sys, json
from jwcrypto import jwk, jwe
from jwcrypto.common import json_encode
inp = json.load(sys.stdin)
)";
    process::Command cmd;
    cmd.name = "/usr/bin/python3";
    cmd.args = {"-c", std::string(kPrelude) + std::string(script)};
    cmd.stdin_source = process::Stdin::Bytes(input.dump());
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::Capture();
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120));
    auto out = process::Run(c, cmd);
    cancel();
    if (!out) {
      auto exit = errors::As<process::ExitError>(out.error());
      ADD_FAILURE() << "jwcrypto: " << out.error().Message() << " " << (exit ? exit->err : "");
      return nlohmann::json();
    }
    return nlohmann::json::parse(out->out);
  }

  // The plaintexts of [{"priv": private JWK JSON, "jwe": JWE text}, ...],
  // each opened with its key; a failure fails the test.
  static nlohmann::json Open(const nlohmann::json& cases) {
    return Run(R"(
out = []
for c in inp:
    t = jwe.JWE()
    t.deserialize(c["jwe"], key=jwk.JWK.from_json(c["priv"]))
    out.append(t.payload.decode("utf-8"))
print(json.dumps(out))
)",
               cases);
  }
};

}  // namespace jose::testutil

#define REQUIRE_JWCRYPTO()                      \
  if (!::jose::testutil::Jwcrypto::Available()) \
  GTEST_SKIP() << "python3-jwcrypto is not installed (apt-get install python3-jwcrypto)"
