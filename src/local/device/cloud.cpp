// Cloud detection: asks the instance-metadata services of GCE, AWS and
// Azure side by side whether this machine is one of their instances.

#include "local/device/cloud.h"

#include <atomic>
#include <thread>

#include "aws/metadata/metadata.h"
#include "azure/metadata/metadata.h"
#include "base64/base64.h"
#include "conc/chan.h"
#include "conc/thread.h"
#include "gce/metadata/metadata.h"
#include "local/device/internal.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "urlparse/query.h"

namespace local::device {
namespace {

jsonw::Value Bytes(const std::optional<std::string>& b) {
  if (!b) return jsonw::Value();
  return jsonw::Value(base64::EncodeStd(*b));
}

// The attribute accessor of GCE instances: the instance's attribute, else
// the project's.
class gceMD final : public device::CloudMetadata {
 public:
  errors::Result<std::string> Get(const ctx::Context& c, std::string_view key) override {
    auto client = gce::metadata::NewClient();
    if (auto v = client->InstanceAttributeValue(c, key); v && !v->empty()) return v;
    return client->ProjectAttributeValue(c, key);
  }
};

}  // namespace

const errors::Error& errCloudNotPresent() {
  static const errors::Error e = errors::New("cloud not found");
  return e;
}

errors::Result<std::shared_ptr<device::CloudMetadata>> CloudInfo::CloudMetadata() const {
  if (Provider == "gce") return std::shared_ptr<device::CloudMetadata>(std::make_shared<gceMD>());
  return errors::Fail(errors::Make(cloudNotImplementedError{Provider}));
}

jsonw::Value CloudInfo::ToJSON() const {
  jsonw::Value v = jsonw::Value::MakeObject();
  v.Set("provider", Provider);
  v.Set("instance_details", Details);
  return v;
}

namespace detail {

errors::Result<CloudDetails> cloudGCE(const ctx::Context& parent) {
  SpanScope span(parent, "device.cloud.gce");
  const ctx::Context& c = span.Context();
  auto client = gce::metadata::NewClient();
  if (!client->OnGCE(c)) return errors::Fail(errCloudNotPresent());
  using Read = errors::Result<std::string> (gce::metadata::Client::*)(const ctx::Context&);
  static constexpr std::pair<std::string_view, Read> kReads[] = {
      {"instance_id", &gce::metadata::Client::InstanceID},
      {"project_id", &gce::metadata::Client::ProjectID},
      {"zone_id", &gce::metadata::Client::Zone},
      {"internal_ip", &gce::metadata::Client::InternalIP}};
  CloudDetails d;
  for (const auto& [key, read] : kReads) {
    auto v = ((*client).*read)(c);
    if (!v) return errors::Fail(v.error());
    d[std::string(key)] = *v;
  }
  auto network = client->Get(c, "instance/network-interfaces/0/network");
  if (!network) return errors::Fail(network.error());
  d["network"] = *network;

  std::string query =
      urlparse::EncodeQuery({{"audience", std::string(kGCEIdentityAudience)}, {"format", "full"}});
  auto identity = client->Get(c, "instance/service-accounts/default/identity?" + query);
  if (!identity) {
    slog::Default().Info(std::string(kMsgNoGCEIdentity), logfields::Error(identity.error()));
  }
  d["instance_identity"] = identity.value_or("");
  if (auto ext = client->ExternalIP(c); ext && !ext->empty()) d["external_ip"] = *ext;
  return d;
}

errors::Result<CloudDetails> cloudAWS(const ctx::Context& parent) {
  SpanScope span(parent, "device.cloud.aws");
  const ctx::Context& c = span.Context();
  namespace aws = ::aws::metadata;
  if (!aws::OnAWS(c)) return errors::Fail(errCloudNotPresent());
  auto doc = aws::IdentityDoc(c);
  if (!doc) return errors::Fail(doc.error());
  auto sig = aws::IdentitySignature(c);
  if (!sig) return errors::Fail(sig.error());
  auto pkcs7 = aws::PKCS7IdentitySignature(c);
  if (!pkcs7) return errors::Fail(pkcs7.error());
  auto networks = aws::Networks(c);
  if (!networks) return errors::Fail(networks.error());

  CloudDetails d;
  d["instance_id"] = doc->InstanceID;
  d["account_id"] = doc->AccountID;
  d["instance_type"] = doc->InstanceType;
  d["region"] = doc->Region;
  d["availability_zone"] = doc->AvailabilityZone;
  jsonw::Value list = jsonw::Value::MakeArray();
  for (const auto& n : *networks) list.Append(n.ToJSON());
  d["networks"] = std::move(list);
  d["identity_document"] = Bytes(doc->Raw);
  d["identity_signature"] = Bytes(*sig);
  d["pkcs7_identity_signature"] = Bytes(*pkcs7);
  if (auto ip = aws::ExternalIP(c); ip && !ip->empty()) d["public_ip_v4"] = *ip;
  return d;
}

errors::Result<CloudDetails> cloudAzure(const ctx::Context& parent) {
  SpanScope span(parent, "device.cloud.azure");
  const ctx::Context& c = span.Context();
  auto az = azure::metadata::NewAzure(c);
  if (!az || !az->OnAzure()) return errors::Fail(errCloudNotPresent());
  auto details = az->GetMetadata(c);
  if (!details) return errors::Fail(details.error());
  CloudDetails d;
  for (auto& [k, v] : *details) d[k] = v;
  return d;
}

std::vector<cloudInfoDetector> DefaultProbes() {
  return {{"gce", cloudGCE}, {"aws", cloudAWS}, {"azure", cloudAzure}};
}

std::optional<CloudInfo> DetectCloud(const ctx::Context& c,
                                     const std::vector<cloudInfoDetector>& probes) {
  if (probes.empty()) return std::nullopt;
  // Room for every probe's one result, so no probe waits to post.
  conc::Chan<std::optional<CloudInfo>> results(probes.size());
  auto [pc, cancel] = ctx::WithCancel(c);
  std::atomic<bool> answered{false};
  std::optional<CloudInfo> found;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(probes.size());
    for (const auto& probe : probes) {
      auto task = conc::StartThread<std::jthread>([&results, &answered, pc, probe] {
        auto details = probe.fn(pc);
        if (!details) {
          // Probes stopped because another answered have nothing to say.
          if (!errors::Is(details.error(), errCloudNotPresent()) && !answered) {
            slog::Default().Warn(std::string(kMsgCloudDetectionError),
                                 logfields::Error(details.error()),
                                 slog::String("cloud", probe.provider));
          }
          results.TrySend(std::nullopt);
          return;
        }
        CloudInfo info;
        info.Provider = probe.provider;
        for (auto& [k, v] : *details) info.Details.Set(k, std::move(v));
        results.TrySend(std::move(info));
      });
      if (task) {
        tasks.push_back(std::move(*task));
        continue;
      }
      // That cloud alone goes unasked: as one not found, with the reason.
      slog::Default().Warn(std::string(kMsgCloudDetectionError), logfields::Error(task.error()),
                           slog::String("cloud", probe.provider));
      results.TrySend(std::nullopt);
    }
    for (size_t i = 0; i < probes.size(); ++i) {
      auto r = results.Recv(c);
      if (!r) break;  // c ended
      if (*r) {
        found = std::move(**r);
        break;
      }
    }
    answered = true;
    cancel();
  }  // joins every probe
  return found;
}

std::optional<CloudInfo> DetectCloudInfo(const ctx::Context& c, GatherMode mode) {
  SpanScope span(c, "device.cloud.info");
  if (mode != GatherModeServer && mode != GatherModeGateway) return std::nullopt;
  return DetectCloud(span.Context(), DefaultProbes());
}

}  // namespace detail

std::optional<CloudInfo> BaseDevice::detectCloudInfo(const ctx::Context& c, GatherMode mode) {
  return detail::DetectCloudInfo(c, mode);
}

}  // namespace local::device
