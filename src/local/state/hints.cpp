// Loading with the command line's account hints and the trust-forwarding
// fall-back.
#include <cstdlib>

#include "local/state/state.h"

namespace local::state {

std::string GetSocketFile() {
  const char* v = std::getenv(std::string(kAuthSockEnv).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

namespace {

// Reaching the forwarding peer is the trust-forwarding code's job; until
// that code registers its client, a configured socket cannot be used.
errors::Result<std::unique_ptr<TeamInfoClient>> NoClient(const ctx::Context&,
                                                         std::string_view path) {
  if (path.empty()) return errors::Fail(errors::New("invalid socket file"));
  return errors::Fail(errors::New("client trust forwarding is not available in this build"));
}

}  // namespace

const TrustForwarding& DefaultTrustForwarding() {
  static const TrustForwarding fwd{GetSocketFile, NoClient};
  return fwd;
}

std::pair<std::optional<State>, errors::Error> NewWithPreferredTeamHints(
    const ctx::Context& c, std::string_view dir, std::string_view instance, std::string_view team,
    const TrustForwarding& fwd) {
  auto loaded = LoadState(dir);
  if (!loaded) return {std::nullopt, loaded.error()};
  State st = std::move(*loaded);

  if (st.Teams.empty()) {
    if (const std::string sock = fwd.socket_file(); !sock.empty()) {
      auto client = fwd.make_client(c, sock);
      if (!client) return {std::nullopt, client.error()};
      auto info = (*client)->TeamInfoRequest(c);
      client->reset();  // the connection is closed whatever the outcome
      if (!info) return {std::nullopt, info.error()};
      auto t = std::make_shared<TeamState>();
      t->ID = info->id;
      t->Name = info->name;
      t->User = info->user;
      t->URL = info->url;
      st.Teams = {t};
      st.teams_set_ = true;
      st.DefaultTeamID = t->ID;
    }
  }

  if (!team.empty() || !instance.empty()) {
    auto found = st.Find(team, instance);
    if (!found) return {std::move(st), found.error()};
    if (*found) st.preferred_team_id_ = (*found)->ID;
  }
  return {std::move(st), errors::Error()};
}

}  // namespace local::state
