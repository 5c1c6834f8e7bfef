// The listings of what the current team offers: `list-servers` (table,
// description blocks or JSON), `list-servers-rjson` (the import document of
// a connection manager, each connection starting this program again) and
// `list-projects`.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "client/sdk/project.h"
#include "client/sdk/selectable.h"
#include "client/sdk/server_filter.h"
#include "errors/syserr.h"
#include "jsonw/jsonw.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "text/text.h"
#include "urlparse/query.h"
#include "vdk/flag/flag.h"
#include "vdk/printer/printer.h"
#include "vdk/server_cmds.h"
#include "vdk/vdkui.h"

namespace vdk {
namespace {

const std::vector<std::string>& ServerColumns() {
  static const std::vector<std::string> cols{"hostname", "os_type", "project_name", "id",
                                             "access_address"};
  return cols;
}
constexpr std::string_view kLabelsColumn = "labels";

// One path segment of a link: escaped as a URL path is, and a "/" or a
// dot-segment escaped too, so a name can never add or climb a level.
std::string PathSegment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out;
  for (char ch : urlparse::PathEscape(s)) {
    if (ch == '/') {
      out += "%2F";
    } else {
      out += ch;
    }
  }
  return out;
}

using Servers = std::vector<std::shared_ptr<client::sdk::Server>>;

errors::Result<Servers> listServers(const ctx::Context& c, cli::Context& cc, vdkui& ui,
                                    bool include_labels) {
  if (cc.NArg() > 0) return errors::Fail(errors::New("list-servers does not take arguments"));
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  auto selector = flag::ParseSelectorWithFlags(cc, {{"project", "project_name"}});
  if (!selector) return errors::Fail(selector.error());
  if (auto st =
          client::sdk::SelectorBestEffortValidate(*selector, client::sdk::Server::Descriptor(), {});
      !st) {
    return errors::Fail(st.error());
  }
  client::sdk::ServerFilter filter = client::sdk::NewServerFilterFromSelectors(*selector);
  filter.IncludeLabels = include_labels;
  auto servers = (*tc)->RecentServers(c, filter);
  if (!servers) return errors::Fail(servers.error());
  std::stable_sort(servers->begin(), servers->end(),
                   [](const auto& a, const auto& b) { return defaultSorter(*a, *b); });
  return std::move(*servers);
}

// Writes doc to path, made 0644 when new, emptied when it exists.
errors::Status WriteDocument(const std::string& path, std::string_view doc) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Fail(errors::PathErrno("open", path, errno));
  auto written = WriteAllTo(fd, doc, path);
  if (::close(fd) != 0) {
    slog::Default().Warn("failed to close file, contents may be corrupt.",
                         logfields::Error(errors::PathErrno("close", path, errno)),
                         slog::String("filename", path));
  }
  return written;
}

}  // namespace

errors::Status WriteAllTo(int fd, std::string_view s, std::string_view name) {
  const sysfd::WriteResult r = sysfd::WriteAll(fd, s);
  if (r.err != 0) return errors::Fail(errors::PathErrno("write", std::string(name), r.err));
  return {};
}

bool defaultSorter(const client::sdk::Server& a, const client::sdk::Server& b) {
  if (a.ProjectName == b.ProjectName) return a.Hostname < b.Hostname;
  return a.ProjectName < b.ProjectName;
}

std::vector<RjsonConnection> renderConnections(const Servers& servers,
                                               const urlparse::URL& team_url) {
  std::vector<RjsonConnection> out;
  for (const auto& s : servers) {
    if (!s->Services) continue;
    for (const std::string& service : *s->Services) {
      RjsonConnection conn;
      conn.DisplayName = s->Hostname;
      conn.ID = s->ID;
      conn.Name = s->Hostname;
      if (service == "rdp") {
        urlparse::URL link = team_url;
        link.Path = "/t/" + PathSegment(s->TeamName) + "/a/" + PathSegment(s->Hostname) + "/rdp";
        conn.Type = "WebConnection";
        conn.URL = link.String();
      } else if (service == "ssh") {
        conn.Type = "TerminalConnection";
        conn.CustomCommand = std::string(kRjsonSSHCommand) + text::ShellQuote(s->Hostname) +
                             " --team " + text::ShellQuote(s->TeamName);
        conn.TerminalConnectionType = "CustomTerminal";
      } else {
        continue;
      }
      out.push_back(std::move(conn));
    }
  }
  return out;
}

errors::Result<std::string> encodeRjson(const std::vector<RjsonConnection>& connections) {
  jsonw::Writer w(jsonw::Indented("", "  "));
  w.BeginObject().Key("Objects").BeginArray();
  for (const RjsonConnection& c : connections) {
    w.BeginObject();
    w.Key("Display Name").String(c.DisplayName);
    w.Key("Type").String(c.Type);
    w.Key("ID").String(c.ID);
    w.Key("Name").String(c.Name);
    if (!c.URL.empty()) w.Key("URL").String(c.URL);
    if (!c.CustomCommand.empty()) w.Key("CustomCommand").String(c.CustomCommand);
    if (!c.TerminalConnectionType.empty()) {
      w.Key("TerminalConnectionType").String(c.TerminalConnectionType);
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish();
}

errors::Status ListServersFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  printer::Printer p = printer::Printer::New(&cc, ServerColumns())
                           .WithNoOutputErrorMessage(std::string(kNoServersFound));
  if (p.GetFormat() != printer::Format::kDefault) {
    p = p.AddDefaultColumns({std::string(kLabelsColumn)});
  }
  const std::vector<std::string> cols = p.GetColumns();
  const bool labels = std::find(cols.begin(), cols.end(), kLabelsColumn) != cols.end();
  auto servers = listServers(c, cc, ui, labels);
  if (!servers) return errors::Fail(servers.error());
  // A listing that found nothing has no list: the JSON form prints null.
  std::optional<Servers> listed;
  if (!servers->empty()) listed = std::move(*servers);
  return p.Print(listed);
}

errors::Status ListServersRjsonFn(const ctx::Context& c, cli::Context& cc) {
  Servers servers;
  {
    vdkui ui(c, cc);
    auto listed = listServers(c, cc, ui, false);
    if (!listed) return errors::Fail(listed.error());
    servers = std::move(*listed);
  }
  vdkui fresh(c, cc);
  auto team_url = fresh.CurrentTeamURL();
  if (!team_url) return errors::Fail(team_url.error());
  auto url = urlparse::Parse(*team_url);
  if (!url) return errors::Fail(url.error());
  url->Scheme = "vardeko";
  auto doc = encodeRjson(renderConnections(servers, *url));
  if (!doc) return errors::Fail(doc.error());
  if (const std::string path = cc.String("filename"); !path.empty()) {
    return WriteDocument(path, *doc);
  }
  return WriteAllTo(STDOUT_FILENO, *doc);
}

errors::Status ListProjectsFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  if (cc.NArg() > 0) return errors::Fail(errors::New("list-projects does not take arguments"));
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  auto selector = flag::ParseSelector(cc);
  if (!selector) return errors::Fail(selector.error());
  if (auto st = client::sdk::SelectorBestEffortValidate(
          *selector, client::sdk::Project::Descriptor(), {std::string(client::sdk::kAssignedKey)});
      !st) {
    return st;
  }
  client::sdk::ProjectsFilter filter = client::sdk::NewProjectFilterFromSelectors(*selector);
  auto projects = (*tc)->SearchProjects(c, filter);
  if (!projects) return errors::Fail(projects.error());
  std::stable_sort(projects->begin(), projects->end(), [](const auto& a, const auto& b) {
    if (a->TeamName == b->TeamName) return a->Name < b->Name;
    return a->TeamName < b->TeamName;
  });
  return printer::Printer::New(&cc, {"name", "team", "next_unix_uid", "next_unix_gid"})
      .WithNoOutputErrorMessage(std::string(kNoProjectsFound))
      .Print(*projects);
}

}  // namespace vdk
