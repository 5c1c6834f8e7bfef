// `vdk resolve NAME`: whether a name is a managed server of the current team,
// printed when it is. Its quiet form is the test that the block of
// ssh-config runs for every connection of the user's own ssh, so it answers
// with its exit status alone and never asks anyone anything. Answers the
// service allows to be kept are stored in the account's resolver cache.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "client/sdk/client.h"
#include "client/sdk/resolve.h"
#include "clienttrustforwarding/client/client.h"
#include "local/resolver/resolver.h"
#include "localstore/resolver_cache.h"
#include "slog/slog.h"
#include "text/sprintf.h"
#include "vdk/action.h"
#include "vdk/app.h"
#include "vdk/server_cmds.h"
#include "vdk/ssh_cmd.h"
#include "vdk/vdkui.h"

namespace vdk {
namespace {

// Points fd at the null device for writing (appending).
bool ReopenOnNull(int fd) {
  const int null = ::open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
  if (null < 0) return false;
  const bool ok = ::dup2(null, fd) == fd;
  ::close(null);
  return ok;
}

// The identifier of the team client the current account would get, when
// the account alone names it (a login of its own: no service login, no
// forwarded or workload token); nullopt otherwise. The quiet form reads the
// cache with it before any client is made, so an answer from the cache
// costs no keyring, key or HTTP set-up: ssh runs that check before every
// connection. It has made sure the login is at hand, so the client it would
// make first would be made of that login, never of a new one.
std::optional<std::string> accountCacheKey(vdkui& ui) {
  if (!ui.StateAvailable() || !clienttrustforwarding::client::GetSocketFile().empty()) {
    return std::nullopt;
  }
  auto st = ui.State();
  if (!st) return std::nullopt;
  auto account = (*st)->Current();
  if (!account) return std::nullopt;
  auto id = client::sdk::TeamClientID(account->Name, account->URL);
  if (!id) return std::nullopt;
  return *id;
}

errors::Status resolveServers(const ctx::Context& c, const std::string& name, vdkui& ui,
                              const client::sdk::RequestOptions& options, bool quiet) {
  if (name.starts_with(kSyntheticHopPrefix)) {
    return errors::Fail(errors::Errorf("Skipping resolution for synthetic hop: %s", name));
  }
  std::shared_ptr<client::sdk::TeamClient> tc;
  std::optional<std::string> cache_key;
  if (quiet) cache_key = accountCacheKey(ui);
  // Otherwise the team client comes first: a login that has run out is
  // renewed as for any command before anything is answered, from the cache
  // too.
  if (!cache_key) {
    auto made = ui.TeamClient(/*allow_forwarding=*/true);
    if (!made) return errors::Fail(made.error());
    tc = std::move(*made);
    cache_key = tc->ID();
  }
  std::shared_ptr<localstore::ResolverCache> cache;
  {
    auto [span_ctx, span] = GetTracer().Start(c, "resolve.cache.NewResolverStore");
    auto opened = localstore::NewResolverStore(span_ctx, *cache_key, local::resolver::kCacheExpiry);
    span->End();
    if (!opened) return errors::Fail(opened.error());
    cache = std::move(*opened);
  }

  const slog::Logger log = slog::Default();
  std::vector<client::sdk::Server> candidates;
  bool from_service = false;
  bool storable = false;
  if (auto hit = cache->GetServer(c, name)) {
    log.Debug(text::Sprintf("Found %s in resolver cache", name));
    candidates.push_back(std::move(*hit));
  } else {
    log.Debug(text::Sprintf("Not found %s in resolver cache, making remote call", name));
    if (!tc) {
      auto made = ui.TeamClient(/*allow_forwarding=*/true);
      if (!made) return errors::Fail(made.error());
      tc = std::move(*made);
    }
    // Under the client's time limit and back-off policy, so the service's
    // rate limits are waited out rather than failing the lookup.
    const local::resolver::ClientBoundContext limits(c, *tc);
    auto answer = tc->Resolve(limits.get(), {name}, /*include_user_access_methods=*/false, options);
    if (!answer) return errors::Fail(errors::Errorf("resolve server %q: %w", name, answer.error()));
    for (auto& result : answer->Results) {
      for (auto& s : result.Servers) candidates.push_back(std::move(s));
    }
    from_service = true;
    storable =
        answer->Cacheable && answer->MaxCacheTimeSeconds >= local::resolver::kCacheExpiry.count();
  }

  bool printed = false;
  for (const client::sdk::Server& s : candidates) {
    if (!s.Managed) continue;
    if (from_service && storable) {
      log.Debug(text::Sprintf("Setting resolver cache for %s", name));
      (void)cache->SetServer(c, name, s);  // a later run asks the service again
    }
    ui.printServer(s);
    printed = true;
  }
  if (!printed) return errors::Fail(errors::Errorf("Could not resolve: %s", name));
  return {};
}

}  // namespace

errors::Status ResolveFn(const ctx::Context& c, cli::Context& cc) {
  const bool quiet = cc.Bool("quiet");
  vdkui ui(c, cc);
  if (auto cfg = LoadConfigForSession(c, cc, ui); !cfg) return errors::Fail(cfg.error());
  if (ui.StateAvailable()) {
    auto st = ui.State();
    if (!st) return errors::Fail(st.error());
    auto account = (*st)->Current();
    if (!account) {
      if (quiet) return errors::Fail(cli::ExitNow("", 1));
      return errors::Fail(ErrNoEnrolledTeam());
    }
    if (quiet) {
      // Only a login at hand counts: the check must never start one.
      if (clienttrustforwarding::client::GetSocketFile().empty()) {
        if (account->RawClientToken.empty() || ui.hooks.now() > account->ClientTokenExpires) {
          return errors::Fail(cli::ExitNow("", kExitNoLogin));
        }
      } else if (!ui.TeamClient(/*allow_forwarding=*/true)) {
        return errors::Fail(cli::ExitNow("", kExitNoLogin));
      }
    }
  }
  if (quiet && (!ReopenOnNull(STDOUT_FILENO) || !ReopenOnNull(STDERR_FILENO))) {
    return errors::Fail(cli::ExitNow("", kExitNoNullDevice));
  }
  auto target = parseHostnameAndOptions(cc);
  if (!target) return errors::Fail(target.error());
  return resolveServers(c, target->host, ui, target->options, quiet);
}

}  // namespace vdk
