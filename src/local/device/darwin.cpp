#include "local/device/darwin.h"

#include "local/device/internal.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "sshutils/conf/strings.h"

namespace local::device {
namespace {

constexpr std::string_view kKeyFileVault = "darwin_filevault_enabled";
constexpr std::string_view kKeyGatekeeper = "darwin_gatekeeper_enabled";
constexpr std::string_view kKeyFirewall = "darwin_firewall_enabled";
constexpr std::string_view kKeyFirewallSigned = "darwin_firewall_allow_signed";
constexpr std::string_view kKeyFirewallStealth = "darwin_firewall_stealth";
constexpr std::string_view kKeyProductVersion = "darwin_product_version";
constexpr std::string_view kKeyBuildVersion = "darwin_build_version";

// The patterns match anywhere in the output; the groups may be empty, so
// each matches exactly when the output holds its fixed text.
const RE2& FilevaultRe() {
  static const RE2 re("(.*)FileVault is On(.*)");
  return re;
}
const RE2& GatekeeperRe() {
  static const RE2 re("(.*)assessments enabled(.*)");
  return re;
}
const RE2& FirewallRe() {
  static const RE2 re("(.*)Firewall is enabled(.*)");
  return re;
}
const RE2& FirewallSignedRe() {
  static const RE2 re("(.*)Automatically allow signed software ENABLED(.*)");
  return re;
}
// The firewall's answer to --getstealthmode when stealth mode is on: "Stealth
// mode enabled", or "Firewall stealth mode is on" in later releases. The
// "disabled" and "off" answers do not match.
const RE2& FirewallStealthRe() {
  static const RE2 re(R"([Ss]tealth mode (?:is )?(?:enabled|on)\b)");
  return re;
}

// Runs a probe's tool with standard output and error captured together;
// a non-zero exit fails.
errors::Result<std::string> CombinedOutput(const ctx::Context& c, std::string program,
                                           std::vector<std::string> args) {
  process::Command cmd;
  cmd.name = std::move(program);
  cmd.args = std::move(args);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::SameAsStdout();
  auto out = process::Run(c, std::move(cmd));
  if (!out) return errors::Fail(out.error());
  return std::move(out->out);
}

process::Command Tool(std::string program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.name = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

}  // namespace

errors::Status DarwinDevice::Gather(const ctx::Context& c, GatherMode mode) {
  detail::SpanScope span(c, "device.Gather");
  const slog::Logger log = slog::Default();
  if (auto st = baseGather(span.Context(), mode); !st) {
    span.Fail(st.error());
    log.Error("Darwin base detection failed", logfields::Error(st.error()));
    return st;
  }
  gatherHostKeys();

  struct Probe {
    errors::Status (DarwinDevice::*run)(const ctx::Context&);
    std::string_view failed;
  };
  static constexpr Probe kProbes[] = {
      {&DarwinDevice::filevault, "Darwin FileVault detection failed"},
      {&DarwinDevice::firewall, "Darwin Firewall detection failed"},
      {&DarwinDevice::gatekeeper, "Darwin Gatekeeper detection failed"},
      {&DarwinDevice::swVers, "Darwin sw_vers detection failed"},
  };
  for (const Probe& p : kProbes) {
    if (auto st = (this->*p.run)(span.Context()); !st) {
      span.Fail(st.error());
      log.Error(p.failed, logfields::Error(st.error()));
    }
  }
  return {};
}

errors::Status DarwinDevice::filevault(const ctx::Context& c) {
  detail::SpanScope span(c, "device.mac.filevault");
  auto st = regexptest(span.Context(), FilevaultRe(), Tool(platform().Tools.Fdesetup, {"status"}),
                       kKeyFileVault);
  if (!st) span.Fail(st.error());
  return st;
}

errors::Status DarwinDevice::gatekeeper(const ctx::Context& c) {
  detail::SpanScope span(c, "device.mac.gatekeeper");
  auto st = regexpTestLogExit(span.Context(), GatekeeperRe(),
                              Tool(platform().Tools.Spctl, {"--status"}), kKeyGatekeeper, false);
  if (!st) span.Fail(st.error());
  return st;
}

errors::Status DarwinDevice::firewall(const ctx::Context& c) {
  detail::SpanScope span(c, "device.mac.firewall");
  for (auto key : {kKeyFirewall, kKeyFirewallSigned, kKeyFirewallStealth}) {
    Configuration[std::string(key)] = false;
  }
  auto out = CombinedOutput(span.Context(), platform().Tools.SocketFilterFW,
                            {"--getglobalstate", "--getallowsigned", "--getstealthmode"});
  if (!out) {
    span.Fail(out.error());
    return errors::Fail(out.error());
  }
  Configuration[std::string(kKeyFirewall)] = RE2::PartialMatch(*out, FirewallRe());
  Configuration[std::string(kKeyFirewallSigned)] = RE2::PartialMatch(*out, FirewallSignedRe());
  Configuration[std::string(kKeyFirewallStealth)] = RE2::PartialMatch(*out, FirewallStealthRe());
  return {};
}

errors::Status DarwinDevice::swVers(const ctx::Context& c) {
  detail::SpanScope span(c, "device.mac.sw_vers");
  Configuration[std::string(kKeyProductVersion)] = nullptr;
  Configuration[std::string(kKeyBuildVersion)] = nullptr;
  auto out = CombinedOutput(span.Context(), platform().Tools.SwVers, {});
  if (!out) {
    span.Fail(out.error());
    return errors::Fail(out.error());
  }
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string value(sshutils::conf::TrimSpace(line.substr(colon + 1)));
    if (name == "ProductVersion") Configuration[std::string(kKeyProductVersion)] = value;
    if (name == "BuildVersion") Configuration[std::string(kKeyBuildVersion)] = value;
  }
  return {};
}

}  // namespace local::device
