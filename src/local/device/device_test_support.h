// Shared by this package's tests: a device on fake host facts whose tool
// table points at stub scripts in a temp dir, with the log and the finished
// spans captured. Construct one per test, on the test's thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local/device/darwin.h"
#include "local/device/fake_host.h"
#include "slog/capture.h"
#include "testing/testing.h"
#include "trace/trace.h"

namespace local::device {

class SpanRecorder : public trace::SpanExporter {
 public:
  errors::Status ExportSpans(const ctx::Context&, std::span<const trace::SpanData> spans) override {
    std::lock_guard lock(mu_);
    for (const auto& s : spans) spans_.push_back(s);
    return {};
  }
  errors::Status Shutdown(const ctx::Context&) override { return {}; }
  // The last finished span of this name, or nothing.
  std::optional<trace::SpanData> Find(std::string_view name) const {
    std::lock_guard lock(mu_);
    for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
      if (it->name == name) return *it;
    }
    return std::nullopt;
  }
  // Whether the span ended with status Error, the description text and the
  // attribute "error" = true.
  bool Failed(std::string_view name, std::string_view description) const {
    auto s = Find(name);
    if (!s || s->status.code != trace::StatusCode::kError) return false;
    if (s->status.description != description) return false;
    for (const auto& kv : s->attributes) {
      if (kv.key == "error" && kv.value == trace::AttrValue(true)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<trace::SpanData> spans_;
};

class DeviceFixture {
 public:
  DeviceFixture() {
    tools.Fdesetup = (dir.Path() / "fdesetup").string();
    tools.SocketFilterFW = (dir.Path() / "socketfilterfw").string();
    tools.Spctl = (dir.Path() / "spctl").string();
    tools.SwVers = (dir.Path() / "sw_vers").string();
    tools.ServerVersionPlist = (dir.Path() / "ServerVersion.plist").string();
    tools.SSHDConfig = (dir.Path() / "sshd_config").string();
    slog::SetDefault(slog::Logger(logs));
    old_provider_ = trace::GetTracerProvider();
    trace::SetTracerProvider(trace::NewTracerProvider(
        {.sampler = {}, .processors = {trace::NewSimpleSpanProcessor(spans)}}));
  }
  ~DeviceFixture() {
    slog::SetDefault(slog::Logger());
    trace::SetTracerProvider(old_provider_);
  }

  // A stub at the path of a tool entry.
  vdktest::StubExecutable& Tool(const std::string& path, std::string_view body) {
    return stubs_.emplace_back(path, body);
  }
  vdktest::StubExecutable& Tool(const std::string& path, const vdktest::CannedStub& canned) {
    return stubs_.emplace_back(path, canned);
  }
  // The four tools answering as on a Mac with everything on.
  void MacTools() {
    Tool(tools.Fdesetup, vdktest::CannedStub().WithStdout("FileVault is On.\n"));
    Tool(tools.SocketFilterFW,
         vdktest::CannedStub().WithStdout("Firewall is enabled. (State = 1)\n"
                                          "Automatically allow signed software ENABLED\n"
                                          "Firewall stealth mode is off\n"));
    Tool(tools.Spctl, vdktest::CannedStub().WithStdout("assessments enabled\n"));
    Tool(tools.SwVers,
         "if [ \"$1\" = -productVersion ]; then echo ' 14.1 '; exit 0; fi\n"
         "printf 'ProductName:\\tmacOS\\nProductVersion:\\t14.1\\nBuildVersion:\\t23B74\\n'\n");
  }

  std::unique_ptr<DarwinDevice> NewDevice(Options opts = {}) {
    return newDevice(std::move(opts), Platform{host, tools});
  }

  // Messages of the records at this level, in order.
  std::vector<std::string> Messages(slog::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : logs->Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  // The first record with this message, or nothing.
  std::optional<slog::Record> Record(std::string_view message) const {
    for (const auto& r : logs->Records()) {
      if (r.message == message) return r;
    }
    return std::nullopt;
  }

  vdktest::TempDir dir;
  ToolPaths tools;
  std::shared_ptr<FakeHostFacts> host = std::make_shared<FakeHostFacts>();
  std::shared_ptr<slog::CaptureHandler> logs = std::make_shared<slog::CaptureHandler>();
  std::shared_ptr<SpanRecorder> spans = std::make_shared<SpanRecorder>();

 private:
  std::shared_ptr<trace::TracerProvider> old_provider_;
  std::deque<vdktest::StubExecutable> stubs_;
};

// An address from its text (IPv4 as 4 bytes, IPv6 as 16).
inline IP ParseIP(const char* text) {
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text, &v6) == 1) return IP{{v6.s6_addr, v6.s6_addr + 16}};
  in_addr v4{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &v4), 1) << text;
  const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
  return IP{{b, b + 4}};
}

// The configuration member key as JSON text ("" when absent).
inline std::string ConfigJSON(const BaseDevice& d, std::string_view key) {
  auto it = d.Configuration.find(key);
  if (it == d.Configuration.end()) return "";
  auto s = jsonw::Encode(it->second, jsonw::KeyOrder::kDeclared);
  return s ? *s : "<error>";
}

}  // namespace local::device
