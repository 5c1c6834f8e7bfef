// Loading with the command line's account hints and the trust-forwarding
// fall-back.
#include "clienttrustforwarding/client/client.h"
#include "local/state/state.h"

namespace local::state {

namespace {

// The forwarding peer through the program's trust-forwarding client.
class RPCTeamInfoClient : public TeamInfoClient {
 public:
  explicit RPCTeamInfoClient(std::unique_ptr<clienttrustforwarding::client::Client> c)
      : c_(std::move(c)) {}
  errors::Result<TeamInfoResponse> TeamInfoRequest(const ctx::Context& c) override {
    auto info = c_->TeamInfoRequest(c);
    if (!info) return errors::Fail(info.error());
    return TeamInfoResponse{info->id(), info->name(), info->user(), info->url()};
  }

 private:
  std::unique_ptr<clienttrustforwarding::client::Client> c_;
};

errors::Result<std::unique_ptr<TeamInfoClient>> MakeRPCClient(const ctx::Context& c,
                                                              std::string_view path) {
  auto client = clienttrustforwarding::client::MakeClient(c, path);
  if (!client) return errors::Fail(client.error());
  return std::unique_ptr<TeamInfoClient>(new RPCTeamInfoClient(std::move(*client)));
}

}  // namespace

const TrustForwarding& DefaultTrustForwarding() {
  static const TrustForwarding fwd{clienttrustforwarding::client::GetSocketFile, MakeRPCClient};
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
