#include "azure/metadata/metadata.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "azure/metadata/fabric/fabric.h"
#include "conc/chan.h"
#include "conc/thread.h"
#include "curlhttp/http.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "text/strings.h"
#include "text/text.h"
#include "trace/trace.h"
#include "utils/metadata/metadata.h"
#include "version/version.h"

namespace azure::metadata {
namespace {

namespace md = utils::metadata;

trace::Tracer Tracer() { return trace::GetTracerProvider()->GetTracer("azure/metadata"); }

// Ends a span on every path out.
struct SpanEnd {
  std::shared_ptr<trace::Span> span;
  ~SpanEnd() { span->End(); }
};

void FailSpan(trace::Span& span, const std::string& description) {
  span.SetStatus(trace::StatusCode::kError, description);
  span.SetAttributes({trace::Bool("error", true)});
}

bool systemInfoSuggestsAzure() {
  struct stat st {};
  return ::stat(md::CurrentSettings().AzureAgentDir.c_str(), &st) == 0;
}

// The re-read task: requests until one gives an answer (or a failure not
// worth another try) or the context ends; posts exactly once.
void refetchMetadata(const ctx::Context& c, conc::Chan<std::optional<InstanceMetadata>>& out) {
  auto spacing = md::CurrentSettings().AzureRereadSpacing;
  while (true) {
    detail::FetchResult r = detail::fetchMetadata(c);
    if (!r.err) {
      out.TrySend(std::move(r.md));
      return;
    }
    if (!r.retry || c.WaitFor(spacing)) {
      out.TrySend(std::nullopt);
      return;
    }
  }
}

errors::Result<std::vector<IPAddressMetadata>> DecodeAddresses(const nlohmann::json& v) {
  std::vector<IPAddressMetadata> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return errors::Fail(errors::New("json: cannot unmarshal into the \"ipaddress\" list"));
  }
  for (const auto& a : v) {
    if (a.is_null()) {
      out.emplace_back();
      continue;
    }
    auto priv = md::TextMember(a, "privateIpAddress", "IPAddressMetadata");
    if (!priv) return errors::Fail(priv.error());
    auto pub = md::TextMember(a, "publicIpAddress", "IPAddressMetadata");
    if (!pub) return errors::Fail(pub.error());
    out.push_back({std::move(*priv), std::move(*pub)});
  }
  return out;
}

}  // namespace

const errors::Error& ErrNotOnAzure() {
  static const errors::Error e = errors::New("Azure not detected");
  return e;
}

errors::Result<InstanceMetadata> DecodeInstanceMetadata(std::string_view body) {
  auto doc = md::ParseJSON(body);
  if (!doc) return errors::Fail(doc.error());
  InstanceMetadata out;
  if (doc->is_null()) return out;
  auto wrong = [](std::string_view what) {
    return errors::Fail(errors::Errorf("json: cannot unmarshal %s of unexpected kind", what));
  };
  if (!doc->is_object()) return wrong("document");
  if (const auto* compute = md::FindMember(*doc, "compute"); compute && !compute->is_null()) {
    if (!compute->is_object()) return wrong("\"compute\"");
    out.Compute = *compute;
  }
  const auto* network = md::FindMember(*doc, "network");
  if (network == nullptr || network->is_null()) return out;
  if (!network->is_object()) return wrong("\"network\"");
  const auto* ifaces = md::FindMember(*network, "interface");
  if (ifaces == nullptr || ifaces->is_null()) return out;
  if (!ifaces->is_array()) return wrong("\"interface\"");
  for (const auto& i : *ifaces) {
    InterfaceMetadata im;
    if (!i.is_null()) {
      if (!i.is_object()) return wrong("\"interface\" entry");
      auto mac = md::TextMember(i, "macAddress", "InterfaceMetadata");
      if (!mac) return errors::Fail(mac.error());
      im.MAC = std::move(*mac);
      if (const auto* v4 = md::FindMember(i, "ipv4"); v4 && !v4->is_null()) {
        if (!v4->is_object()) return wrong("\"ipv4\"");
        const auto* list = md::FindMember(*v4, "ipaddress");
        auto addrs = DecodeAddresses(list ? *list : nlohmann::json());
        if (!addrs) return errors::Fail(addrs.error());
        im.IPv4.IPAddress = std::move(*addrs);
      }
    }
    out.Network.Interface.push_back(std::move(im));
  }
  return out;
}

namespace detail {

std::string metadataHost() {
  const char* v = std::getenv(md::kAzureHostEnv);
  std::string host = v ? std::string(text::TrimSpace(v)) : std::string();
  return host.empty() ? std::string(md::kAzureDefaultHost) : host;
}

std::string userAgent() {
  return std::string(fabric::kAgentName) + "/" + std::string(version::Version());
}

FetchResult fetchMetadata(const ctx::Context& c) {
  FetchResult out;
  curlhttp::Request req;
  req.URL =
      text::Sprintf("http://%s/metadata/instance?api-version=%s", metadataHost(), kAPIVersion);
  req.Headers.Set("User-Agent", userAgent());
  req.Headers.Set("Metadata", "true");
  auto [sc, span] = Tracer().Start(
      c, "azure.metadata.request",
      {trace::String("http.url", req.URL), trace::String("http.method", req.Method)});
  SpanEnd end{span};
  auto resp = md::MetaClient()->RoundTrip(sc, req);
  if (!resp) {
    if (errors::Is(resp.error(), ctx::Canceled())) {
      out.err = resp.error();
      return out;
    }
    FailSpan(*span, resp.error().Message());
    out.retry = true;
    out.err = resp.error();
    return out;
  }
  span->SetAttributes({trace::Int64("http.status_code", resp->StatusCode)});
  if (resp->StatusCode != 200) {
    FailSpan(*span, text::Sprintf("unexpected status code %d", resp->StatusCode));
    return out;
  }
  auto decoded = DecodeInstanceMetadata(resp->Body);
  if (!decoded) {
    FailSpan(*span, decoded.error().Message());
    out.err = decoded.error();
    return out;
  }
  out.md = std::move(*decoded);
  return out;
}

std::optional<InstanceMetadata> collectAzureMetadata(const ctx::Context& parent) {
  auto [sc, span] = Tracer().Start(parent, "azure.metadata.via-http");
  SpanEnd end{span};
  auto [c, cancel] = ctx::WithCancel(sc);
  FetchResult first = fetchMetadata(c);
  if (!first.err) {
    cancel();
    return std::move(first.md);
  }
  if (!first.retry || !systemInfoSuggestsAzure()) {
    cancel();
    return std::nullopt;
  }
  conc::Chan<std::optional<InstanceMetadata>> results(1);
  std::optional<InstanceMetadata> got;
  {
    // The task is joined before returning: its context is cancelled first,
    // which ends its wait or its request.
    ctx::Context task_ctx = c;
    auto task = conc::StartThread<std::jthread>(
        [&results, task_ctx] { refetchMetadata(task_ctx, results); });
    if (!task) {
      // As a re-read that found nothing: the first answer stands.
      slog::Default().Debug("no thread to read the metadata again", logfields::Error(task.error()));
      cancel();
      return std::nullopt;
    }
    auto [window, stop_window] = ctx::WithTimeout(c, md::CurrentSettings().AzureRereadWindow);
    auto r = results.Recv(window);
    if (r) got = std::move(*r);
    stop_window();
    cancel();
  }
  return got;
}

}  // namespace detail

void Azure::init(const ctx::Context& parent) {
  auto [c, span] = Tracer().Start(parent, "azure.metadata.detect");
  SpanEnd end{span};
  if (auto m = detail::collectAzureMetadata(c)) {
    onAzure_ = true;
    md_ = std::move(*m);
    return;
  }
  if (auto addr = fabric::GetFabricAddress(c); addr && !addr->empty()) {
    onAzure_ = true;
    onOldSchoolFabric_ = true;
    fabricSvc_ = std::move(*addr);
  }
}

errors::Result<Azure> NewAzure(const ctx::Context& c) {
  Azure a;
  a.init(c);
  return a;
}

errors::Result<Details> Azure::GetMetadata(const ctx::Context& c) const {
  if (!onAzure_) return errors::Fail(ErrNotOnAzure());
  Details out;
  if (onOldSchoolFabric_) {
    auto fm = fabric::FetchMetadataFromIP(c, fabricSvc_);
    if (!fm) return errors::Fail(fm.error());
    if (fm->DynamicIPv4) out["internal_ip_v4"] = *fm->DynamicIPv4;
    if (fm->VirtualIPv4) out["external_ip_v4"] = *fm->VirtualIPv4;
    if (auto id = fabric::GetVMID(c)) {
      out["vmid"] = *id;
    } else {
      slog::Default().Error(id.error().Message());
    }
    return out;
  }
  static constexpr std::pair<std::string_view, std::string_view> kCompute[] = {
      {"vmid", "vmId"}, {"vm_size", "vmSize"}, {"location", "location"}};
  for (const auto& [key, member] : kCompute) {
    const auto* v = md::FindMember(md_.Compute, member);
    if (v != nullptr && v->is_string()) out[std::string(key)] = v->get<std::string>();
  }
  bool have_internal = false, have_external = false;
  for (const auto& iface : md_.Network.Interface) {
    for (const auto& a : iface.IPv4.IPAddress) {
      if (!have_internal && !a.PrivateIP.empty()) {
        out["internal_ip_v4"] = a.PrivateIP;
        have_internal = true;
      }
      if (!have_external && !a.PublicIP.empty()) {
        out["external_ip_v4"] = a.PublicIP;
        have_external = true;
      }
      if (have_internal && have_external) return out;
    }
  }
  return out;
}

}  // namespace azure::metadata
