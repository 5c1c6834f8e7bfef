#include "client/sdk/project.h"

#include <nlohmann/json.hpp>

#include "client/sdk/hostcheck.h"
#include "client/sdk/operation_span.h"
#include "client/sdk/pagination.h"
#include "urlparse/query.h"

namespace client::sdk {
namespace {

const apiclient::FieldDesc kProjectFields[] = {
    VDK_RECORD_FIELD(Project, "name", Name),
    VDK_RECORD_FIELD(Project, "team", TeamName),
    VDK_RECORD_FIELD(Project, "force_shared_ssh_users", ForceSharedSSHUsers),
    VDK_RECORD_FIELD(Project, "shared_admin_user_name", SharedAdminUserName),
    VDK_RECORD_FIELD(Project, "shared_standard_user_name", SharedStandardUserName),
    VDK_RECORD_FIELD(Project, "create_server_users", CreateServerUsers),
    VDK_RECORD_FIELD(Project, "require_preauth_for_creds", RequirePreauthForCreds),
    VDK_RECORD_FIELD(Project, "user_on_demand_period", UserOnDemandPeriod),
    VDK_RECORD_FIELD(Project, "next_unix_uid", NextUnixUID),
    VDK_RECORD_FIELD(Project, "next_unix_gid", NextUnixGID),
};

}  // namespace

const apiclient::RecordDesc& Project::Descriptor() {
  static const apiclient::RecordDesc d{"Project", kProjectFields, nullptr, nullptr, true};
  return d;
}

ProjectsFilter NewProjectFilterFromSelectors(const labels::Selector& selector) {
  ProjectsFilter f;
  labels::Selector rest;
  const labels::LabelMap assigned{{std::string(kAssignedKey), "true"}};
  for (const labels::Requirement& r : selector.Requirements()) {
    if (r.Key() == kAssignedKey) {
      f.Assigned = r.Matches(assigned);
    } else {
      rest.Add(r);
    }
  }
  f.Selector = std::move(rest);
  return f;
}

bool ProjectsFilter::clientSideFilterOut(const Project& p) const {
  if (!Selector) return false;
  if (p.Selection.HasRef()) return !Selector->Matches(p.Selection);
  // A project whose part is not set yet (a copy) is read through a part of
  // its own.
  Selectable own;
  own.SetRef(&p);
  return !Selector->Matches(own);
}

std::string ProjectsFilter::toQueryString() const {
  urlparse::Query q;
  if (Selector && !Selector->Empty()) q.emplace_back("selector", Selector->String());
  if (Count != 0) q.emplace_back("count", std::to_string(Count));
  if (!Offset.empty()) q.emplace_back("offset", Offset);
  if (Assigned) q.emplace_back("self", "true");
  return urlparse::EncodeQuery(std::move(q));
}

errors::Result<Request> searchProjectsRequest(const ctx::Context& c, const remoteClient& client,
                                              const ProjectsFilter* filter) {
  std::string path = "/projects";
  if (filter) path += "?" + filter->toQueryString();
  return client.relativeTeamRequest(c, "GET", path, std::nullopt);
}

errors::Result<std::optional<Request>> innerSearchProjectPages(const ctx::Context& c,
                                                               const remoteClient& client,
                                                               const Request& req,
                                                               const ProjectsPageFunc& fn) {
  detail::OperationSpan span(c, detail::OperationSpan::Named{kSpanSearchProjectsPages});
  const ctx::Context& sc = span.Context();

  std::vector<std::shared_ptr<Project>> page;
  ResultTarget into{true, [&](const nlohmann::json& j) -> errors::Status {
                      std::vector<Project> list;
                      if (auto st = apiclient::Unmarshal(j.dump(), list); !st) return st;
                      page.reserve(list.size());
                      for (Project& p : list)
                        page.push_back(std::make_shared<Project>(std::move(p)));
                      return {};
                    }};
  auto headers = client.executeRequestWithContextReturningHeaders(sc, req, &into);
  if (!headers) {
    span.Fail(headers.error());
    return errors::Fail(headers.error());
  }

  auto more = fn(page);
  if (!more) return errors::Fail(more.error());
  if (!*more) return std::optional<Request>();

  curlhttp::Response resp;
  resp.Headers = std::move(*headers);
  const std::string next = pageValues(resp).NextPage;
  if (next.empty() || pageIsInvalid(next)) return std::optional<Request>();
  if (auto st = checkHostMatchesURL(client, "next page", next); !st) {
    return errors::Fail(st.error());
  }
  auto next_req = client.request(sc, "GET", next, std::nullopt);
  if (!next_req) return errors::Fail(next_req.error());
  return std::optional<Request>(std::move(*next_req));
}

errors::Status SearchProjectsPages(const ctx::Context& c, const remoteClient& client,
                                   const ProjectsFilter& filter, const ProjectsPageFunc& fn) {
  auto req = searchProjectsRequest(c, client, &filter);
  if (!req) return errors::Fail(req.error());
  std::optional<Request> current = std::move(*req);
  while (current) {
    auto next = innerSearchProjectPages(c, client, *current, fn);
    if (!next) return errors::Fail(next.error());
    current = std::move(*next);
  }
  return {};
}

errors::Result<std::vector<std::shared_ptr<Project>>> SearchProjects(const ctx::Context& c,
                                                                     const remoteClient& client,
                                                                     ProjectsFilter& filter) {
  detail::OperationSpan span(c, detail::OperationSpan::Named{kSpanSearchProjects});
  const ctx::Context& sc = span.Context();
  if (filter.Count == 0) filter.Count = kDefaultProjectsPageSize;
  std::vector<std::shared_ptr<Project>> out;
  auto st = SearchProjectsPages(
      sc, client, filter, [&](std::vector<std::shared_ptr<Project>>& page) -> errors::Result<bool> {
        for (auto& p : page) {
          p->setRef();
          if (!filter.clientSideFilterOut(*p)) out.push_back(std::move(p));
        }
        return true;
      });
  if (!st) {
    span.Fail(st.error());
    return errors::Fail(st.error());
  }
  return out;
}

errors::Result<std::vector<std::shared_ptr<Project>>> remoteClient::SearchProjects(
    const ctx::Context& c, ProjectsFilter& filter) const {
  return client::sdk::SearchProjects(c, *this, filter);
}

}  // namespace client::sdk
