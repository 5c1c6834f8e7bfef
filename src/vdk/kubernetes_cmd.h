// The pieces of the `kubernetes` commands that are worth driving on their
// own: the kubeconfig rewrite and the printed ExecCredential.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/sdk/tokens.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "kubernetes/kubeconfig.h"
#include "local/state/state.h"

namespace vdk {

// The kubeconfig text of a file that does not exist yet.
inline constexpr std::string_view kEmptyKubeconfig =
    "apiVersion: v1\nclusters: []\ncontexts: []\ncurrent-context: \"\"\nkind: Config\n"
    "preferences: {}\nusers: []";

// Applies the account's entries to config with updater.
errors::Result<std::string> patchKubeconfig(
    kubernetes::KubeconfigUpdater& updater, std::string_view config,
    const local::state::TeamState& account,
    const std::vector<client::sdk::KubernetesCluster>& clusters,
    const std::vector<std::string>& accountIDs);

// Brings the kubeconfig at path up to date for account under a lock of its
// own, replacing the file (at a symbolic link's target) in one rename.
errors::Status readAndUpdateKubeconfig(const ctx::Context& c, const std::string& path,
                                       const local::state::State& state,
                                       const local::state::TeamState& account,
                                       const std::vector<client::sdk::KubernetesCluster>& clusters);

// The ExecCredential JSON of a credential answer (no line end).
errors::Result<std::string> buildExecCredential(
    const client::sdk::KubernetesCredentialResponse& answer);

}  // namespace vdk
