/*
 * Translates a label selector into a server filter, and a filter into the query of the listing
 * operation. NewServerFilterFromSelectors copies the requirements it recognizes into fields and
 * keeps the whole selector beside them, so requirements without a field are not lost.
 * setToZDQServersRequest then adds a query value for each field that is set.
 */
#include "client/sdk/server_filter.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "apiclient/gen/teams_api.h"

namespace client::sdk {

ServerFilter ServerFilter::WithOffset(std::string offset) const {
  ServerFilter f = *this;
  f.Offset = std::move(offset);
  return f;
}

bool ServerFilter::IsZero() const {
  // An InstanceDetails map that is present but empty counts as unset, unlike a present but empty
  // Selector.
  return ProjectName.empty() && Hostname.empty() && AltNamesContains.empty() &&
         CloudProvider.empty() && (!InstanceDetails || InstanceDetails->empty()) && State.empty() &&
         !Selector && Count == 0 && Offset.empty() && !IncludeLabels;
}

ServerFilter NewServerFilterFromSelectors(const labels::Selector& selector) {
  ServerFilter f;
  f.Selector = selector;
  for (const labels::Requirement& r : selector.Requirements()) {
    const std::string& key = r.Key();
    if (r.Op() == labels::Operator::kEquals || r.Op() == labels::Operator::kDoubleEquals) {
      const std::string& value = r.Values().front();
      if (key == "state") {
        f.State = value;
      } else if (key == "hostname") {
        f.Hostname = value;
      } else if (key == "cloud_provider") {
        f.CloudProvider = value;
      } else if (key == "project_name") {
        f.ProjectName = {value};
      } else if (key.starts_with(kInstanceDetailsPrefix)) {
        // The key loses its prefix: "instance_details.zone=z" is stored as "zone" with the value
        // "z". The map is created by the first such equality, and later ones add to it.
        if (!f.InstanceDetails) f.InstanceDetails.emplace();
        (*f.InstanceDetails)[key.substr(kInstanceDetailsPrefix.size())] = value;
      }
    } else if (r.Op() == labels::Operator::kIn && key == "project_name") {
      f.ProjectName = r.Values();
    }
  }
  return f;
}

apiclient::ApiListServersRequest setToZDQServersRequest(apiclient::ApiListServersRequest r,
                                                        const ServerFilter& f) {
  if (!f.ProjectName.empty()) r = r.ProjectName(f.ProjectName.front());
  if (!f.Hostname.empty()) r = r.Hostname(f.Hostname);
  if (!f.AltNamesContains.empty()) r = r.AltNamesContains(f.AltNamesContains);
  if (!f.CloudProvider.empty()) r = r.CloudProvider(f.CloudProvider);
  if (f.InstanceDetails) {
    if (auto it = f.InstanceDetails->find("instance_id"); it != f.InstanceDetails->end()) {
      r = r.InstanceId(it->second);
    }
  }
  if (!f.State.empty()) r = r.State(f.State);
  if (f.Selector && !f.Selector->Empty()) r = r.Selector(f.Selector->String());
  if (f.Count > 0) {
    // The comparison is made in 64 bits before the cast, so a Count beyond 2147483647 is sent as
    // 2147483647 and cannot wrap to a negative number.
    r = r.Count(
        static_cast<int32_t>(std::min<int64_t>(f.Count, std::numeric_limits<int32_t>::max())));
  }
  if (!f.Offset.empty()) r = r.Offset(f.Offset);
  if (f.IncludeLabels) r = r.IncludeLabels(true);
  return r;
}

}  // namespace client::sdk
