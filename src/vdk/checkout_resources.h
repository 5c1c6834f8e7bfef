// The user's side of checked-out accounts: `checkin` hands one resource
// back (also one whose checkout expired), and `list-checked-out-resources`
// lists what the user holds with the time left, over every page. The
// listing takes its clock as a function so that it can be shown at a fixed
// time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/checkout.h"
#include "cli/cli.h"
#include "client/sdk/team_client.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "utils/utils.h"

namespace vdk {

// The four columns every row has.
struct checkedOutResourcesBase {
  std::string ResourceID, ResourceType, CheckoutAtLocalTime, Status;
};

// One printed row: the base's four keys, then the name and the details,
// both always written (null when absent).
struct formatedCheckedOutResourceWithDetails {
  std::string ResourceID, ResourceType, CheckoutAtLocalTime, Status;
  std::optional<std::string> ResourceName;
  std::optional<apiclient::CheckedOutResourceByUserDetailsResourceDetails> ResourceDetails;
  static const apiclient::RecordDesc& Descriptor();
};

// The base row of entry: the checkout time in the local zone and the time
// left (or since the expiry) by now.
checkedOutResourcesBase newCheckedOutResourcesBase(
    const apiclient::CheckedOutResourceByUserDetails& entry, const utils::Clock& now);

// Checks the resource in and reports the outcome on standard output:
// "Checkin resource %+q successfully" or "Error checking in resource %+q:
// %+q". A refusal then ends the command with status 1 and nothing more
// written, so that scripts can tell.
errors::Status checkinResource(const ctx::Context& c, const client::sdk::TeamClient& tc,
                               const std::string& id, const std::string& type);

// The listing at now's time (four columns, six with a resource type).
errors::Status listCheckedOutResourcesByUser(const ctx::Context& c, cli::Context& cc,
                                             const std::string& resource_type, bool include_pending,
                                             const client::sdk::TeamClient& tc,
                                             const utils::Clock& now);

// The command bodies of the table.
errors::Status checkinResourceHelper(const ctx::Context& c, cli::Context& cc);
errors::Status listCheckedOutFn(const ctx::Context& c, cli::Context& cc);

}  // namespace vdk
