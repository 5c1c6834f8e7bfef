#include "vdk/checkout_resources.h"

#include "client/sdk/jsonrecord.h"
#include "text/sprintf.h"
#include "vdk/printer/printer.h"
#include "vdk/vdkui.h"

namespace vdk {

using client::sdk::Field;

constexpr apiclient::FieldDesc kCheckedOutFields[] = {
    Field<&formatedCheckedOutResourceWithDetails::ResourceID>("resource_id"),
    Field<&formatedCheckedOutResourceWithDetails::ResourceType>("resource_type"),
    Field<&formatedCheckedOutResourceWithDetails::CheckoutAtLocalTime>("checkout_at_local_time"),
    Field<&formatedCheckedOutResourceWithDetails::Status>("status"),
    Field<&formatedCheckedOutResourceWithDetails::ResourceName>("resource_name"),
    Field<&formatedCheckedOutResourceWithDetails::ResourceDetails>("resource_details"),
};
VDK_RECORD_DESCRIPTOR_IN_ORDER(formatedCheckedOutResourceWithDetails, kCheckedOutFields)

checkedOutResourcesBase newCheckedOutResourcesBase(
    const apiclient::CheckedOutResourceByUserDetails& entry, const utils::Clock& now) {
  return {entry.ResourceId, entry.ResourceType.Value(),
          utils::ConvertUTCToLocalAndFormat(entry.CheckoutAt),
          utils::GetFormattedLocalTimeRemaining(now, entry.CheckoutExpiryAt)};
}

errors::Status checkinResource(const ctx::Context& c, const client::sdk::TeamClient& tc,
                               const std::string& id, const std::string& type) {
  if (auto r = tc.CheckinResource(c, id, type); !r) {
    printer::SafePrintf("Error checking in resource %+q: %+q\n", id, r.error().Message());
    // The line above is the whole report; the status tells scripts.
    return errors::Fail(cli::Exit("", 1));
  }
  printer::SafePrintf("Checkin resource %+q successfully\n", id);
  return {};
}

errors::Status listCheckedOutResourcesByUser(const ctx::Context& c, cli::Context& cc,
                                             const std::string& resource_type, bool include_pending,
                                             const client::sdk::TeamClient& tc,
                                             const utils::Clock& now) {
  auto listed = tc.ListCheckedOutResourcesByUser(c, resource_type, include_pending);
  if (!listed) return errors::Fail(listed.error());
  // Absent when nothing is checked out: JSON then reads null.
  std::optional<std::vector<formatedCheckedOutResourceWithDetails>> rows;
  for (const auto& entry : listed->GetList()) {
    if (!rows) rows.emplace();
    checkedOutResourcesBase base = newCheckedOutResourcesBase(entry, now);
    rows->push_back({std::move(base.ResourceID), std::move(base.ResourceType),
                     std::move(base.CheckoutAtLocalTime), std::move(base.Status),
                     entry.ResourceName, entry.ResourceDetails});
  }
  std::vector<std::string> columns = {"resource_id", "resource_type", "checkout_at_local_time",
                                      "status"};
  if (!resource_type.empty()) {
    columns.push_back("resource_name");
    columns.push_back("resource_details");
  }
  return printer::Printer::New(&cc, columns)
      .WithNoOutputErrorMessage("no checked out resource found")
      .WithPrintColNames(true)
      .Print(rows);
}

errors::Status checkinResourceHelper(const ctx::Context& c, cli::Context& cc) {
  // Whether the flag was given, not whether its value is empty: an empty
  // value is sent, and the service judges it.
  for (const char* name : {"resource-id", "resource-type"}) {
    if (!cc.IsSet(name)) return errors::Fail(errors::Errorf("must specify --%s", name));
  }
  vdkui ui(c, cc);
  const std::string id = cc.String("resource-id");
  const std::string type = cc.String("resource-type");
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  return checkinResource(c, **tc, id, type);
}

errors::Status listCheckedOutFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  const std::string type = cc.String("resource-type");
  const bool pending = cc.Bool("include-pending-checkin");
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  return listCheckedOutResourcesByUser(c, cc, type, pending, **tc, timestamp::Now);
}

}  // namespace vdk
