// The command-output test and the four macOS probes, driven by stub scripts
// at the paths of the tool table.
#include <gtest/gtest.h>

#include <chrono>

#include "local/device/device_test_support.h"

namespace local::device {
namespace {

const RE2& OnRe() {
  static const RE2 re("(.*)FileVault is On(.*)");
  return re;
}

process::Command Cmd(const std::string& path, std::vector<std::string> args = {}) {
  process::Command c;
  c.name = path;
  c.args = std::move(args);
  return c;
}

TEST(RegexpTestLogExitTest, ExitStatusOutputAndLogging) {
  struct Case {
    const char* name;
    std::string body;
    bool log_exit;
    const char* want;                // the key's JSON after the test
    std::optional<int> exit_logged;  // "exitStatus" of the warning, if any
  };
  const Case cases[] = {
      {"match", "echo 'FileVault is On.'", true, "true", std::nullopt},
      {"no match", "echo 'FileVault is Off.'", true, "false", std::nullopt},
      {"empty output", "exit 0", true, "false", std::nullopt},
      {"stderr counts", "echo 'FileVault is On.' >&2", true, "true", std::nullopt},
      {"exit 1 still tested, logged", "echo 'FileVault is On.'; exit 1", true, "true", 1},
      {"exit 1 not logged when not asked", "echo 'FileVault is On.'; exit 1", false, "true",
       std::nullopt},
      {"signal", "echo 'FileVault is On.'; kill -TERM $$", true, "true", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFixture f;
    const std::string tool = (f.dir.Path() / "tool").string();
    f.Tool(tool, c.body);
    auto d = f.NewDevice();
    d->Configuration["k"] = true;  // a finding of an earlier gathering
    auto st = d->regexpTestLogExit(ctx::Background(), OnRe(), Cmd(tool, {"status", "-v"}), "k",
                                   c.log_exit);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(ConfigJSON(*d, "k"), c.want);
    auto warn = f.Record("Command execution error");
    ASSERT_EQ(warn.has_value(), c.exit_logged.has_value());
    if (!warn) continue;
    EXPECT_EQ(warn->level, slog::Level::kWarn);
    EXPECT_EQ(warn->Find("exitStatus")->value.AsInt64(), *c.exit_logged);
    EXPECT_EQ(warn->Find("error")->value.AsString(),
              *c.exit_logged == -1 ? "signal: terminated" : "exit status 1");
    EXPECT_EQ(warn->Find("cmd")->value.AsString(), tool);
    EXPECT_EQ(warn->Find("args")->value.AsStrings(),
              (std::vector<std::string>{tool, "status", "-v"}));
  }
}

TEST(RegexpTestLogExitTest, ToolThatCannotStartOrIsKilledFailsWithKeyFalse) {
  DeviceFixture f;
  auto d = f.NewDevice();
  d->Configuration["k"] = true;
  auto missing = d->regexptest(ctx::Background(), OnRe(), Cmd(f.tools.Fdesetup), "k");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), process::ErrNotFound()));
  EXPECT_EQ(ConfigJSON(*d, "k"), "false");

  // A hanging tool dies with the context; its partial output is not tested.
  const std::string tool = (f.dir.Path() / "hang").string();
  f.Tool(tool, "echo 'FileVault is On.'; exec sleep 60");
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(200));
  auto killed = d->regexptest(c, OnRe(), Cmd(tool), "k");
  cancel();
  ASSERT_FALSE(killed.has_value());
  EXPECT_TRUE(errors::Is(killed.error(), ctx::DeadlineExceeded()));
  EXPECT_EQ(ConfigJSON(*d, "k"), "false");
  EXPECT_FALSE(f.Record("Command execution error").has_value());
}

// Each tool missing or failing: its findings stay false or null, its failure
// is logged, its span and the gathering's span are marked failed, and the
// gathering succeeds.
TEST(ProbesTest, FailureTable) {
  struct Case {
    const char* name;
    std::function<void(DeviceFixture&)> break_tool;  // after MacTools
    const char* logged;
    const char* span;
    std::vector<std::pair<const char*, const char*>> keys;
  };
  auto remove = [](const std::string& p) { std::filesystem::remove(p); };
  const Case cases[] = {
      {"fdesetup missing",
       [&](DeviceFixture& f) { remove(f.tools.Fdesetup); },
       "Darwin FileVault detection failed",
       "device.mac.filevault",
       {{"darwin_filevault_enabled", "false"}}},
      {"spctl missing",
       [&](DeviceFixture& f) { remove(f.tools.Spctl); },
       "Darwin Gatekeeper detection failed",
       "device.mac.gatekeeper",
       {{"darwin_gatekeeper_enabled", "false"}}},
      {"firewall missing",
       [&](DeviceFixture& f) { remove(f.tools.SocketFilterFW); },
       "Darwin Firewall detection failed",
       "device.mac.firewall",
       {{"darwin_firewall_enabled", "false"},
        {"darwin_firewall_allow_signed", "false"},
        {"darwin_firewall_stealth", "false"}}},
      {"firewall exits 1",
       [](DeviceFixture& f) {
         f.Tool(f.tools.SocketFilterFW,
                vdktest::CannedStub().WithStdout("Firewall is enabled.\n").WithExitCode(1));
       },
       "Darwin Firewall detection failed",
       "device.mac.firewall",
       {{"darwin_firewall_enabled", "false"},
        {"darwin_firewall_allow_signed", "false"},
        {"darwin_firewall_stealth", "false"}}},
      {"sw_vers exits 1",
       [](DeviceFixture& f) {
         f.Tool(f.tools.SwVers,
                vdktest::CannedStub().WithStdout("ProductVersion: 14.1\n").WithExitCode(1));
       },
       "Darwin sw_vers detection failed",
       "device.mac.sw_vers",
       {{"darwin_product_version", "null"}, {"darwin_build_version", "null"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFixture f;
    f.MacTools();
    c.break_tool(f);
    auto d = f.NewDevice();
    ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeClient));
    EXPECT_EQ(f.Messages(slog::Level::kError), std::vector<std::string>{c.logged});
    EXPECT_TRUE(f.Messages(slog::Level::kWarn).empty());
    for (const auto& [key, want] : c.keys) EXPECT_EQ(ConfigJSON(*d, key), want) << key;
    auto rec = f.Record(c.logged);
    ASSERT_NE(rec->Find("error"), nullptr);
    const std::string err = rec->Find("error")->value.AsString();
    EXPECT_TRUE(f.spans->Failed(c.span, err)) << c.span;
    EXPECT_TRUE(f.spans->Failed("device.Gather", err));
  }
}

TEST(ProbesTest, EveryToolMissingStillGathers) {
  DeviceFixture f;
  auto d = f.NewDevice();
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeClient));
  EXPECT_EQ(f.Messages(slog::Level::kError).size(), 4u);
  for (const char* k :
       {"darwin_filevault_enabled", "darwin_firewall_enabled", "darwin_firewall_allow_signed",
        "darwin_firewall_stealth", "darwin_gatekeeper_enabled"}) {
    EXPECT_EQ(ConfigJSON(*d, k), "false") << k;
  }
  EXPECT_EQ(ConfigJSON(*d, "darwin_product_version"), "null");
  EXPECT_EQ(ConfigJSON(*d, "darwin_build_version"), "null");
  auto fv = f.spans->Find("device.mac.filevault");
  ASSERT_TRUE(fv.has_value());
  EXPECT_EQ(fv->parent, f.spans->Find("device.Gather")->context);
}

TEST(ProbesTest, FileVaultAndGatekeeperExitCodes) {
  DeviceFixture f;
  f.MacTools();
  // fdesetup failing but saying "On": logged, still true. spctl reporting
  // disabled with status 1: false and nothing logged.
  f.Tool(f.tools.Fdesetup, vdktest::CannedStub().WithStdout("FileVault is On.\n").WithExitCode(2));
  f.Tool(f.tools.Spctl, vdktest::CannedStub().WithStdout("assessments disabled\n").WithExitCode(1));
  auto d = f.NewDevice();
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeClient));
  EXPECT_EQ(ConfigJSON(*d, "darwin_filevault_enabled"), "true");
  EXPECT_EQ(ConfigJSON(*d, "darwin_gatekeeper_enabled"), "false");
  EXPECT_EQ(f.Messages(slog::Level::kWarn), std::vector<std::string>{"Command execution error"});
  EXPECT_EQ(f.Record("Command execution error")->Find("cmd")->value.AsString(), f.tools.Fdesetup);
  EXPECT_TRUE(f.Messages(slog::Level::kError).empty());
}

TEST(ProbesTest, FirewallAnswers) {
  struct Case {
    const char* output;
    const char* enabled;
    const char* signed_;
    const char* stealth;
  };
  const Case cases[] = {
      {"Firewall is enabled. (State = 1)\nAutomatically allow signed software ENABLED\n"
       "Firewall stealth mode is off\n",
       "true", "true", "false"},
      {"Firewall is disabled. (State = 0)\nAutomatically allow signed software DISABLED\n"
       "Stealth mode disabled\n",
       "false", "false", "false"},
      {"Firewall is enabled. (State = 1)\nAutomatically allow signed software ENABLED\n"
       "Stealth mode enabled\n",
       "true", "true", "true"},
      {"Firewall is enabled. (State = 2)\nFirewall stealth mode is on\n", "true", "false", "true"},
      {"", "false", "false", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    DeviceFixture f;
    auto& fw = f.Tool(f.tools.SocketFilterFW, vdktest::CannedStub().WithStdout(c.output));
    auto d = f.NewDevice();
    ASSERT_TRUE(d->firewall(ctx::Background()));
    EXPECT_EQ(ConfigJSON(*d, "darwin_firewall_enabled"), c.enabled);
    EXPECT_EQ(ConfigJSON(*d, "darwin_firewall_allow_signed"), c.signed_);
    EXPECT_EQ(ConfigJSON(*d, "darwin_firewall_stealth"), c.stealth);
    // One run with the three queries.
    EXPECT_EQ(fw.Calls(),
              (std::vector<std::vector<std::string>>{
                  {"socketfilterfw", "--getglobalstate", "--getallowsigned", "--getstealthmode"}}));
  }
}

TEST(ProbesTest, SwVersLines) {
  struct Case {
    const char* name;
    std::string output;
    const char* product;
    const char* build;
  };
  const Case cases[] = {
      {"tabs", "ProductName:\tmacOS\nProductVersion:\t14.1\nBuildVersion:\t23B74\n", "\"14.1\"",
       "\"23B74\""},
      {"carriage returns", "ProductVersion:  13.6 \r\nBuildVersion:22G120\r\n", "\"13.6\"",
       "\"22G120\""},
      {"names are exact", "productversion: 14.1\n ProductVersion: 9\nBuildVersion : x\n", "null",
       "null"},
      {"later wins, first colon splits", "ProductVersion: 1\nProductVersion: 2:3\n", "\"2:3\"",
       "null"},
      {"no colon, no final newline", "garbage\nBuildVersion:\t23B74", "null", "\"23B74\""},
      {"empty value", "ProductVersion:\n", "\"\"", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFixture f;
    f.Tool(f.tools.SwVers, vdktest::CannedStub().WithStdout(c.output));
    auto d = f.NewDevice();
    d->Configuration["darwin_product_version"] = "old";
    ASSERT_TRUE(d->swVers(ctx::Background()));
    EXPECT_EQ(ConfigJSON(*d, "darwin_product_version"), c.product);
    EXPECT_EQ(ConfigJSON(*d, "darwin_build_version"), c.build);
  }
}

}  // namespace
}  // namespace local::device
