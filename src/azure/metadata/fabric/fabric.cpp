/*
 * Fetches a machine's addresses from the Azure wire server by following a chain of XML documents.
 * FetchMetadataFromIP first checks that the server lists the protocol version, then
 * fetchSharedConfig reads the goal state, takes from it the URL of the shared configuration, and
 * parses that for the instance's addresses. Each request goes through a retry client built from
 * the current settings, so nothing is kept between calls. The lookups of the server's address and
 * of the VM id simply fail on this system.
 */
#include "azure/metadata/fabric/fabric.h"

#include <algorithm>
#include <pugixml.hpp>

#include "netaddr/netaddr.h"
#include "trace/trace.h"
#include "urlparse/urlparse.h"
#include "utils/metadata/metadata.h"

namespace azure::metadata::fabric {
namespace {

// Reads doc into d; the failure reads as an XML decoder's does ("EOF" for
// an empty document).
errors::Status Load(pugi::xml_document& d, std::string_view doc) {
  // Catches empty and blank input first, so that it reports "EOF" and not pugixml's own message.
  if (doc.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return errors::Fail(errors::New("EOF"));
  }
  // load_buffer parses a copy of the bytes, so doc need not outlive d.
  pugi::xml_parse_result r = d.load_buffer(doc.data(), doc.size());
  if (!r) {
    return errors::Fail(
        errors::Errorf("XML syntax error at offset %d: %s", r.offset, r.description()));
  }
  if (!d.document_element()) return errors::Fail(errors::New("EOF"));
  return {};
}

// Text that is no address gives none and not an error, so one bad attribute leaves only its own
// field absent.
std::optional<std::string> IP(std::string_view text) { return netaddr::ParseIP(text); }

}  // namespace

namespace detail {

// Reads the settings on each call, so a change applies from the next client on.
retry::Client getClient() {
  auto s = utils::metadata::CurrentSettings();
  retry::Client c;
  c.FirstWait = s.WireFirstWait;
  c.LongestWait = s.WireLongestWait;
  c.Attempts = s.WireAttempts;
  c.Headers.Set("x-ms-agent-name", kAgentName);
  c.Headers.Set("x-ms-version", kFabricVersion);
  c.Headers.Set("Content-Type", "text/xml; charset=utf-8");
  return c;
}

std::string hostOf(std::string_view ip) {
  int port = utils::metadata::CurrentSettings().WireServerPort;
  if (port != 0) return urlparse::JoinHostPort(ip, std::to_string(port));
  if (ip.find(':') != std::string_view::npos) return "[" + std::string(ip) + "]";
  return std::string(ip);
}

// Takes the versions under Supported and ignores those elsewhere, such as under Preferred. A
// missing element acts as an empty node in pugixml, so the list is then empty and not an error.
errors::Result<std::vector<std::string>> parseVersions(std::string_view doc) {
  pugi::xml_document d;
  if (auto st = Load(d, doc); !st) return errors::Fail(st.error());
  std::vector<std::string> out;
  for (pugi::xml_node v : d.document_element().child("Supported").children("Version")) {
    out.emplace_back(v.text().get());
  }
  return out;
}

// A missing element anywhere on this path gives an empty string; only a document that does not
// parse fails.
errors::Result<std::string> parseGoalState(std::string_view doc) {
  pugi::xml_document d;
  if (auto st = Load(d, doc); !st) return errors::Fail(st.error());
  return std::string(d.document_element()
                         .child("Container")
                         .child("RoleInstanceList")
                         .child("RoleInstance")
                         .child("Configuration")
                         .child("SharedConfig")
                         .text()
                         .get());
}

errors::Status assertFabricCompatible(const ctx::Context& c, std::string_view ip,
                                      std::string_view version) {
  auto body = getClient().Getf(c, "http://%s/?comp=versions", hostOf(ip));
  if (!body) return errors::Fail(errors::Errorf("failed to fetch versions: %v", body.error()));
  auto versions = parseVersions(*body);
  if (!versions) {
    return errors::Fail(errors::Errorf("failed to unmarshal response: %v", versions.error()));
  }
  // An exact text match: a server listing only newer versions is refused.
  if (std::find(versions->begin(), versions->end(), version) != versions->end()) return {};
  return errors::Fail(errors::Errorf("fabric version %s is not compatible", version));
}

errors::Result<Metadata> fetchSharedConfig(const ctx::Context& c, std::string_view ip) {
  retry::Client client = getClient();
  auto body = client.Getf(c, "http://%s/machine/?comp=goalstate", hostOf(ip));
  if (!body) return errors::Fail(errors::Errorf("failed to fetch goal state: %v", body.error()));
  auto url = parseGoalState(*body);
  if (!url) return errors::Fail(errors::Errorf("failed to unmarshal response: %v", url.error()));
  // The goal state gives the full URL, so hostOf plays no part here; the same client sends the
  // same headers.
  auto shared = client.Get(c, *url);
  if (!shared) {
    return errors::Fail(errors::Errorf("failed to fetch shared config: %v", shared.error()));
  }
  auto md = parseSharedConfig(*shared);
  if (!md) return errors::Fail(errors::Errorf("failed to parse shared config: %v", md.error()));
  return md;
}

// The incarnation names the instance that this machine is. Without a matching Instance both
// addresses stay absent, and the call still succeeds.
errors::Result<Metadata> parseSharedConfig(std::string_view doc) {
  pugi::xml_document d;
  if (auto st = Load(d, doc); !st) return errors::Fail(st.error());
  pugi::xml_node root = d.document_element();
  std::string incarnation = root.child("Incarnation").attribute("instance").value();
  Metadata md;
  for (pugi::xml_node inst : root.child("Instances").children("Instance")) {
    if (incarnation != inst.attribute("id").value()) continue;
    md.DynamicIPv4 = IP(inst.attribute("address").value());
    for (pugi::xml_node ep : inst.child("InputEndpoints").children("Endpoint")) {
      auto hp = urlparse::SplitHostPort(ep.attribute("loadBalancedPublicAddress").value());
      // An endpoint whose address does not split into host and port is passed over, and the search
      // goes on.
      if (!hp) continue;
      // The SSH and RDP ports. The first such endpoint ends the search even if its host is no IP
      // address, which leaves VirtualIPv4 absent.
      if (hp->Port == "22" || hp->Port == "3389") {
        md.VirtualIPv4 = IP(hp->Host);
        break;
      }
    }
    // Only the first instance with the matching id is read.
    break;
  }
  return md;
}

}  // namespace detail

// The version check comes first, so an incompatible server is never asked for its goal state.
errors::Result<Metadata> FetchMetadataFromIP(const ctx::Context& c, std::string_view ip) {
  if (auto st = detail::assertFabricCompatible(c, ip, kFabricVersion); !st) {
    return errors::Fail(st.error());
  }
  return detail::fetchSharedConfig(c, ip);
}

// The span is started and ended around the failure, so the attempt still shows in traces.
errors::Result<std::string> GetFabricAddress(const ctx::Context& c) {
  auto [sc, span] =
      trace::GetTracerProvider()->GetTracer("azure/metadata").Start(c, "azure.metadata.via-fabric");
  auto err = errors::Errorf("GetFabricAddress not supported on this os: %s", kOSName);
  span->End();
  return errors::Fail(err);
}

errors::Result<std::string> GetVMID(const ctx::Context&) {
  return errors::Fail(errors::Errorf("GetVMID not supported on this os: %s", kOSName));
}

}  // namespace azure::metadata::fabric
