// The session context's client settings, the clients that need no login
// (enrolment, workload token), the modes built elsewhere, and the listing
// of candidate servers.

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "client/sdk/client.h"
#include "client/useragent/useragent.h"
#include "duration/duration.h"
#include "local/device/device.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"
#include "text/sprintf.h"
#include "text/text.h"
#include "utils/url.h"
#include "vdk/app.h"
#include "vdk/commands.h"
#include "vdk/vdkui.h"

namespace vdk {
namespace {

// Builds SDK clients from the session's configuration and prints the list of servers that a name
// matched. ClientOptions is the step shared by the enrolment, token and workload clients, and it
// loads the configuration again on each call. Errors are returned to the caller before any session
// state changes; only setTeamClientForWorkload stores its result, in teamClient_ under clientMtx_,
// where TeamClient picks it up.
void Stdout(std::string_view s) {
  std::fflush(stdout);  // keep order with what others printed through stdio
  sysfd::WriteAll(STDOUT_FILENO, s);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

errors::Result<std::string> vdkui::GatherDeviceFacts(const ctx::Context& c) {
  return local::enroll::GatherClientFacts(c);
}

errors::Result<client::sdk::Options> vdkui::ClientOptions(const ctx::Context& c) {
  auto cfg = LoadConfig(c, cc_);
  if (!cfg) return errors::Fail(cfg.error());
  return client::sdk::NewOptions(&client::useragent::DefaultVDK(), *cfg);
}

errors::Result<std::shared_ptr<client::sdk::DeviceEnrollmentClient>> vdkui::EnrollmentClient(
    std::string_view url) {
  auto opts = ClientOptions(context_);
  if (!opts) return errors::Fail(opts.error());
  return client::sdk::NewClientEnrollmentClient(url, *opts);
}

errors::Result<std::shared_ptr<client::sdk::CompositeClient>> vdkui::NewTokenClient(
    std::string token, std::string_view url) {
  auto opts = ClientOptions(context_);
  if (!opts) return errors::Fail(opts.error());
  // The source is static, so this client keeps its token for life. After a refresh the caller has
  // to build a new client, as RefreshDeviceToken does.
  return client::sdk::New(client::sdk::NewStaticTokenSource(std::move(token)), url, *opts);
}

errors::Status vdkui::setTeamClientForWorkload() {
  auto token = utils::EnvString(utils::kHXVTokenEnv);
  if (!token) return errors::Fail(token.error());
  // A team that was not given and one given as an empty string are reported as different errors.
  if (!cc_.IsSet("team")) return errors::Fail(ErrNoTeamNameSpecified());
  std::string team = cc_.String("team");
  if (team.empty()) return errors::Fail(ErrTeamNameEmpty());
  auto url = utils::GetHXVAddr();
  if (!url) return errors::Fail(url.error());
  std::string role = cc_.String("workload-role");
  auto opts = ClientOptions(context_);
  if (!opts) return errors::Fail(opts.error());
  auto tc = client::sdk::NewTeamClient(
      team, url->String(),
      {client::sdk::WithHXVToken(std::move(*token)), client::sdk::WithWorkloadRole(role)}, *opts);
  if (!tc) return errors::Fail(tc.error());
  // Taken only once the client is built, so loading the configuration does not hold up others.
  // TeamClient locks the same mutex after this returns, not around the call.
  std::lock_guard lock(clientMtx_);
  teamClient_ = std::move(*tc);
  return {};
}

// Heading and closing hint go to standard error and the entries to standard output, so redirected
// output holds only the entries. The flush puts text already buffered in stdio ahead of the
// heading.
void vdkui::MultipleServersFound(const std::vector<client::sdk::Server>& servers) {
  std::lock_guard lock(printMtx_);
  std::fflush(stdout);
  (void)terminal::Stderr().Write("Multiple servers found:\n");
  for (const auto& s : servers) printServer(s);
  (void)terminal::Stderr().Write("Reference servers by ID or a more specific name\n");
}

// Takes no lock itself and relies on the caller holding printMtx_. The entry is put together first
// and written with one call.
void vdkui::printServer(const client::sdk::Server& server) {
  std::string out = text::Sprintf("\tName: \t%+q\n", server.Hostname);
  out += text::Sprintf("\t\tId: \t\t%+q\n", server.ID);
  if (server.AltNames && !server.AltNames->empty()) {
    // The names are joined before quoting, so a and b appear as one quoted string, "a, b".
    out += text::Sprintf("\t\tAlt Names:      %+q\n", Join(*server.AltNames, ", "));
  }
  out += text::Sprintf("\t\tProject: \t%+q\n", server.ProjectName);
  // Rounded to whole minutes, so a server seen 3m20s ago counts as 3 minutes.
  const auto ago = duration::Round(hooks.now().Sub(server.LastSeen), std::chrono::minutes(1));
  out += text::Sprintf("\t\tLastSeen: \t%s ago\n", text::FormatDuration(ago.count()));
  out += "\n";
  Stdout(out);
}

}  // namespace vdk
