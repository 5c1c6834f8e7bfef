// The base facts of every device: version, operating system, host name and
// uptime, memory and network interfaces, then the mode-specific steps.
#include <sys/stat.h>

#include <chrono>

#include "fmt/format.h"
#include "local/device/darwin.h"
#include "local/device/internal.h"
#include "logfields/logfields.h"
#include "logsupp/logsupp.h"
#include "slog/slog.h"
#include "sshutils/conf/strings.h"
#include "version/version.h"
#include "wsl/wsl.h"

namespace local::device {
namespace {

// The base facts run under one limit; the host keys and probes after them
// are bounded only by the caller's context.
constexpr std::chrono::seconds kBaseFactsLimit{30};
// sw_vers prints one short line; more is not a version.
constexpr size_t kMaxReleaseBytes = 4096;

constexpr std::string_view kFamilyServer = "Server";
constexpr std::string_view kFamilyWorkstation = "Standalone Workstation";
constexpr std::string_view kTypeDarwin = "darwin";

// What the host facts say about the machine and its operating system.
struct HostInfo {
  std::string Hostname;
  uint64_t Uptime = 0;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
};

std::string Lower(std::string_view s) { return sshutils::conf::ToLower(s); }

// The product version that sw_vers prints, or "" when the tool fails.
std::string ProductVersion(const ctx::Context& c, const std::string& tool) {
  process::Command cmd;
  cmd.name = tool;
  cmd.args = {"-productVersion"};
  cmd.stdout_sink = process::Sink::Capture();
  auto out = process::Run(c, std::move(cmd));
  if (!out || out->out.size() > kMaxReleaseBytes) return "";
  return Lower(sshutils::conf::TrimSpace(out->out));
}

// Host name and uptime; with os_details also the operating system's type,
// family and release.
errors::Result<HostInfo> QueryHost(const ctx::Context& c, const Platform& p, bool os_details) {
  if (auto err = c.Err()) return errors::Fail(err);
  HostInfo info;
  auto name = p.Host->Hostname();
  if (!name) return errors::Fail(name.error());
  info.Hostname = std::move(*name);
  auto up = p.Host->Uptime();
  if (!up) return errors::Fail(up.error());
  info.Uptime = *up;
  if (os_details) {
    info.Platform = Lower(p.Host->OSType());
    struct stat st {};
    info.PlatformFamily = std::string(
        ::stat(p.Tools.ServerVersionPlist.c_str(), &st) == 0 ? kFamilyServer : kFamilyWorkstation);
    info.PlatformVersion = ProductVersion(c, p.Tools.SwVers);
  }
  return info;
}

std::string MacText(const std::vector<uint8_t>& hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", hw[i]);
  }
  return out;
}

}  // namespace

namespace detail {

SpanScope::SpanScope(const ctx::Context& parent, std::string name) {
  auto tracer = trace::GetTracerProvider()->GetTracer(std::string(kTracerName));
  std::tie(ctx_, span_) = tracer.Start(parent, std::move(name));
}

void SpanScope::Fail(const errors::Error& err) {
  span_->SetStatus(trace::StatusCode::kError, err.Message());
  span_->SetAttributes({trace::Bool("error", true)});
}

}  // namespace detail

BaseDevice::BaseDevice(Options options, Platform platform)
    : options_(std::move(options)), platform_(std::move(platform)) {}

bool BaseDevice::CanAutoEnroll() const { return Cloud.has_value() && Cloud->CanAutoEnroll(); }

std::shared_ptr<device::CloudMetadata> BaseDevice::CloudMetadata() const {
  if (!Cloud) return nullptr;
  auto md = Cloud->CloudMetadata();
  return md ? *md : nullptr;
}

errors::Result<Object> BaseDevice::OSInfo(const ctx::Context& c) {
  auto info = QueryHost(c, platform_, true);
  if (!info) return errors::Fail(info.error());
  Object os;
  os["platform"] = info->Platform;
  os["platform_family"] = info->PlatformFamily;
  os["release"] = info->PlatformVersion;
  os["arch"] = platform_.Host->GetUname().Machine;
  os["type"] = kTypeDarwin;
  if (wsl::IsOnWSL()) {
    os["wsl_on"] = true;
    os["wsl_interop"] = wsl::IsInteropEnabled();
  }
  return os;
}

jsonw::Value IfInfo::ToJSON() const {
  jsonw::Value addrs = jsonw::Value::MakeArray();
  for (const auto& a : Addrs) addrs.Append(a);
  jsonw::Value v = jsonw::Value::MakeObject();
  v.Set("name", Name).Set("mac", Mac).Set("addrs", std::move(addrs));
  return v;
}

errors::Status BaseDevice::baseGather(const ctx::Context& parent, GatherMode mode) {
  if (mode == GatherModeUnset) return errors::Fail(errors::New(std::string(detail::kMsgModeUnset)));
  // The services of a server come from its configuration: refuse up front
  // rather than gather half a document.
  if (mode == GatherModeServer && !options_.AgentConfig) {
    return errors::Fail(errors::New(std::string(detail::kMsgServerNeedsAgentConfig)));
  }
  auto [c, cancel] = ctx::WithTimeout(parent, kBaseFactsLimit);
  struct CancelAtEnd {
    ctx::CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel};
  const slog::Logger log = slog::Default();

  QuorvanVersion = version::Version();
  Machine = Object{};
  Configuration = Object{};

  auto os = OSInfo(c);
  if (!os) {
    log.Error("Error in bd.OSInfo", logfields::Error(os.error()));
    return errors::Fail(os.error());
  }
  OS = std::move(*os);

  if (logsupp::HasActivated()) Configuration[std::string(detail::kKeyLogSuppression)] = true;

  auto host = QueryHost(c, platform_, false);
  if (!host) {
    log.Error("Error in host.Info", logfields::Error(host.error()));
    return errors::Fail(host.error());
  }
  Uptime = host->Uptime;
  Hostname = host->Hostname;

  auto mem = platform_.Host->TotalMemory();
  if (!mem) {
    log.Error("Error in mem.Virtual", logfields::Error(mem.error()));
    return errors::Fail(mem.error());
  }
  Machine["mem"] = *mem;

  auto ifaces = platform_.Host->Interfaces();
  if (!ifaces) {
    log.Error("Error in net.Interfaces", logfields::Error(ifaces.error()));
    return errors::Fail(ifaces.error());
  }
  jsonw::Value network = jsonw::Value::MakeArray();
  for (const auto& ifc : *ifaces) {
    auto addrs = platform_.Host->Addrs(ifc);
    if (!addrs) {
      log.Error("Error in x.Addrs", logfields::Error(addrs.error()),
                slog::String("name", ifc.Name));
      return errors::Fail(addrs.error());
    }
    IfInfo info{ifc.Name, MacText(ifc.HardwareAddr), {}};
    for (const auto& a : *addrs) info.Addrs.push_back(a.String());
    network.Append(info.ToJSON());
  }
  Machine["network"] = std::move(network);

  Cloud = detectCloudInfo(c, mode);
  Services = DetectServices(mode);
  if (options_.AgentConfig) readRawConfig(mode);

  if (auto st = gatewayHostCredentials(c, mode); !st) {
    log.Error("YBX Gateway Listener PKI detection failed", logfields::Error(st.error()));
    return st;
  }
  return {};
}

std::unique_ptr<DarwinDevice> newDevice(Options options, Platform platform) {
  return std::make_unique<DarwinDevice>(std::move(options), std::move(platform));
}

std::unique_ptr<Device> Current(Options options) {
  return newDevice(std::move(options), SystemPlatform());
}

}  // namespace local::device
