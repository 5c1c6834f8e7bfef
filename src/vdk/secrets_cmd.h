// The `secrets` commands: listing, describing and revealing vaulted secrets
// and folders, and creating, changing and deleting them. Every command
// checks its flags before anything else (a bad command line never logs
// in), then runs through one helper that makes the session and the team
// client, and settles a refusal through one access-method loop: the user
// picks a method, its access request or MFA approval is settled, and the
// call is made again. The loop is bounded, and a refusal that offers no way
// to gain access fails instead of looking like success.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/codec.h"
#include "cli/cli.h"
#include "client/sdk/team_client.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "vdk/action.h"
#include "vdk/secrets_args.h"

namespace local::uamutil {
class UAMUtils;
}  // namespace local::uamutil

namespace vdk {

using TeamClientPtr = std::shared_ptr<client::sdk::TeamClient>;
using SecretsBody =
    std::function<errors::Status(const ctx::Context&, cli::Context&, const TeamClientPtr&)>;
using SecretsCheck = errors::Status (*)(const SecretsFlags&);

// How often a refused call is made again after an access method was
// settled before the command gives up.
inline constexpr int kMaxAccessAttempts = 5;

// One printed row of `secrets reveal`.
struct SecretValue {
  std::string KeyName;
  std::string Value;
  static const apiclient::RecordDesc& Descriptor();
};

// Makes the session, refuses positional arguments ("secrets does not take
// arguments"), obtains the team client (trust-forwarded tokens allowed) and
// runs body with it. Session and client failures come back unchanged.
errors::Status secretsCommandHelper(const ctx::Context& c, cli::Context& cc,
                                    const SecretsBody& body);

// A command body: the checks in order on the flags alone, then the helper
// with body.
Body SecretsCommand(std::initializer_list<SecretsCheck> checks, SecretsBody body);

// The bodies, run by the helper.
errors::Status secretFolderListFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc);
errors::Status secretsDescribeFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc);
errors::Status secretFoldersDescribeFn(const ctx::Context& c, cli::Context& cc,
                                       const TeamClientPtr& tc);
errors::Status secretRevealFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc);
errors::Status secretFolderCreateFn(const ctx::Context& c, cli::Context& cc,
                                    const TeamClientPtr& tc);
errors::Status secretCreateFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc);
errors::Status secretUpdateFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc);
errors::Status secretUpdateMDFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc);
errors::Status secretFolderUpdateFn(const ctx::Context& c, cli::Context& cc,
                                    const TeamClientPtr& tc);
errors::Status secretDeleteFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc);
errors::Status secretFolderDeleteFn(const ctx::Context& c, cli::Context& cc,
                                    const TeamClientPtr& tc);

namespace detail {

// The state of one command's access-method loop: the access-method utility
// (made at the first refusal) and the number of repeats so far.
class AccessLoop {
 public:
  AccessLoop(const ctx::Context& c, TeamClientPtr tc);
  ~AccessLoop();
  AccessLoop(const AccessLoop&) = delete;
  AccessLoop& operator=(const AccessLoop&) = delete;

  // Settles one refusal before the call is made again. name is the
  // command's name for the item; an empty one is replaced by the resolved
  // item's name. Fails with the choice's error unchanged; with "access to
  // %q was refused and no access methods were offered" when the refusal
  // lists none; with "access to %q is still refused after 5 attempts" once
  // the bound is reached.
  errors::Status Settle(std::string& name,
                        const std::optional<apiclient::ResolveSecretOrFolderResponse>& resolved,
                        const std::optional<std::vector<apiclient::UserAccessMethod>>& methods);

 private:
  ctx::Context c_;
  TeamClientPtr tc_;
  std::unique_ptr<local::uamutil::UAMUtils> uam_;
  int repeats_ = 0;
};

// Asks before a delete unless force: what is "secret" or "secret folder".
// The answer is awaited together with the end of c. Fails with "<what>
// deletion canceled: %w" (the end of c, or the answer's error), "<what>
// deletion canceled" (the answer's cancellation) or "<what> deletion
// canceled by user" (no).
errors::Status confirmDeletion(const ctx::Context& c, bool force, std::string_view what,
                               std::string warning);

// The access-method loop around one secret or folder call: call is made,
// and made again with the same arguments after each settled refusal.
// Fails with the call's error or the loop's, unchanged.
template <class T>
errors::Result<client::sdk::SecretCall<T>> SettleAccess(
    const ctx::Context& c, const TeamClientPtr& tc, std::string& name,
    const std::function<errors::Result<client::sdk::SecretCall<T>>()>& call) {
  auto r = call();
  if (!r || !r->Refused) return r;
  AccessLoop loop(c, tc);
  while (r->Refused) {
    if (auto s = loop.Settle(name, r->Resolved, r->Methods); !s) return errors::Fail(s.error());
    r = call();
    if (!r) return r;
  }
  return r;
}

}  // namespace detail
}  // namespace vdk
