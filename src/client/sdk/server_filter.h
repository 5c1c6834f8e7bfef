// What one server listing asks the service for, built from the label
// selector of the server-listing command, and how it becomes the query of
// the generated listing operation. Plain values, passed by copy.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/gen/teams_api.h"
#include "labels/labels.h"

namespace client::sdk {

// The prefix of selector keys that name one instance detail.
inline constexpr std::string_view kInstanceDetailsPrefix = "instance_details.";

struct ServerFilter {
  std::vector<std::string> ProjectName;  // only the first is sent as project_name
  std::string Hostname;
  std::string AltNamesContains;
  std::string CloudProvider;
  // Instance-detail name to wanted value; absent until the first
  // "instance_details." equality.
  std::optional<std::map<std::string, std::string>> InstanceDetails;
  std::string State;
  // The whole selector the filter was built from, sent as its text.
  std::optional<labels::Selector> Selector;
  int Count = 0;  // page size; 0 lets the service choose
  std::string Offset;
  bool IncludeLabels = false;

  // A copy with Offset replaced; nothing else changes.
  ServerFilter WithOffset(std::string offset) const;
  // True when nothing is asked for. A present but empty selector counts as
  // something asked for.
  bool IsZero() const;
};

// The filter for a selector: Selector is the whole selector; equalities
// ("=", "==") on state, hostname, cloud_provider and project_name set those
// fields, equalities on "instance_details.<name>" set that entry of
// InstanceDetails, and "in" on project_name sets all its names. Other
// requirements reach the service only through the selector text. A later
// requirement on the same key overwrites an earlier one. Never fails.
ServerFilter NewServerFilterFromSelectors(const labels::Selector& selector);

// The listing request with the filter's query values, each only when set:
// project_name (the first name), hostname, alt_names_contains,
// cloud_provider, instance_id, state, selector (non-empty selectors only),
// count (above 0), offset and include_labels. instance_id carries the
// "instance_id" entry of InstanceDetails when there is one; the other
// entries are asked for through the selector text, which holds them too,
// since the operation has no parameter for them.
apiclient::ApiListServersRequest setToZDQServersRequest(apiclient::ApiListServersRequest r,
                                                        const ServerFilter& f);

}  // namespace client::sdk
