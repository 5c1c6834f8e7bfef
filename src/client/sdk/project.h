// Projects of a team and the project search: the Project record, the
// search filter built from a label selector (whose requirements are both
// sent to the service and applied again to every project that comes back),
// and the page loop that follows the answer's Link header. The search runs
// on the caller's thread, page after page; a filter belongs to one search.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/codec.h"
#include "client/sdk/request.h"
#include "client/sdk/selectable.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "labels/labels.h"

namespace client::sdk {

inline constexpr std::string_view kSpanSearchProjects = "client.SearchProjects";
inline constexpr std::string_view kSpanSearchProjectsPages = "client.SearchProjectsPages";
// The selector key decided by the service ("self"), never on the client.
inline constexpr std::string_view kAssignedKey = "assigned";
// The page size of a search whose filter leaves it 0.
inline constexpr int kDefaultProjectsPageSize = 100;

struct Project {
  std::string Name;
  std::string TeamName;
  bool ForceSharedSSHUsers = false;
  std::string SharedAdminUserName;
  std::string SharedStandardUserName;
  bool CreateServerUsers = false;
  bool RequirePreauthForCreds = false;
  uint32_t UserOnDemandPeriod = 0;
  uint32_t NextUnixUID = 0;
  uint32_t NextUnixGID = 0;
  // Writes and reads no key; setRef points it at this project.
  Selectable Selection;

  // Every key always written, in declaration order; unknown keys ignored.
  static const apiclient::RecordDesc& Descriptor();
  void setRef() { Selection.SetRef(this); }
  std::string Get(std::string_view key) const { return Selection.Get(key); }
  bool Has(std::string_view key) const { return Selection.Has(key); }
  std::pair<std::string, bool> Lookup(std::string_view key) const { return Selection.Lookup(key); }
};

struct ProjectsFilter {
  // Never holds "assigned" requirements (those become Assigned).
  std::optional<labels::Selector> Selector;
  int Count = 0;  // page size; 0 means kDefaultProjectsPageSize
  std::string Offset;
  bool Assigned = false;  // only projects the user is assigned to

  // Whether the project is to be left out: the selector does not match it
  // read as a label set. Nothing is left out without a selector.
  bool clientSideFilterOut(const Project& p) const;
  // count, offset, selector and self=true, each only when set, keys sorted,
  // escaped as query components (a blank becomes "+").
  std::string toQueryString() const;
};

// The filter of a selector: "assigned" requirements decide Assigned by
// whether they match the label set {assigned: "true"} (the last one wins);
// every other requirement goes to Selector, which may end up empty. Never
// fails.
ProjectsFilter NewProjectFilterFromSelectors(const labels::Selector& selector);

// One page's projects. Answers whether to go on, or an error that ends the
// search.
using ProjectsPageFunc =
    std::function<errors::Result<bool>(std::vector<std::shared_ptr<Project>>& page)>;

// The request of the first page: "/projects", and "?" with the query when a
// filter is given (even an empty query), under the team. Fails with the
// request builder's error.
errors::Result<Request> searchProjectsRequest(const ctx::Context& c, const remoteClient& client,
                                              const ProjectsFilter* filter);

// Runs one page and hands its projects to fn. Returns the next page's
// request, or nothing when the search is over: fn answered not to go on,
// or the answer names no usable next page (none, one ending in "?", or one
// that fails the service-URL check). Fails with the page's error, fn's
// error, or the host check's error for a next page on another scheme or
// host than the client's API URL (that host is never contacted).
errors::Result<std::optional<Request>> innerSearchProjectPages(const ctx::Context& c,
                                                               const remoteClient& client,
                                                               const Request& req,
                                                               const ProjectsPageFunc& fn);

// The search loop: the first page and each next one, with no page limit.
errors::Status SearchProjectsPages(const ctx::Context& c, const remoteClient& client,
                                   const ProjectsFilter& filter, const ProjectsPageFunc& fn);

// Every matching project in the service's order (possibly none). A filter
// whose Count is 0 gets kDefaultProjectsPageSize (the caller's filter is
// changed). Fails, with no result, on any page's error.
errors::Result<std::vector<std::shared_ptr<Project>>> SearchProjects(const ctx::Context& c,
                                                                     const remoteClient& client,
                                                                     ProjectsFilter& filter);

}  // namespace client::sdk
