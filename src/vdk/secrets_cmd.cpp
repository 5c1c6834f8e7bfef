// The helper every `secrets` command runs through, the access-method loop,
// and the read commands (list, describe, describe-folder, reveal).
#include "vdk/secrets_cmd.h"

#include <map>
#include <utility>

#include "client/sdk/jsonrecord.h"
#include "client/sdk/reveal_open.h"
#include "local/uamutil/uamutil.h"
#include "vdk/printer/printer.h"
#include "vdk/vdkui.h"

namespace vdk {

using client::sdk::Field;

constexpr apiclient::FieldDesc kSecretValueFields[] = {
    Field<&SecretValue::KeyName>("key_name"),
    Field<&SecretValue::Value>("secret_value"),
};
VDK_RECORD_DESCRIPTOR_IN_ORDER(SecretValue, kSecretValueFields)

namespace detail {

AccessLoop::AccessLoop(const ctx::Context& c, TeamClientPtr tc) : c_(c), tc_(std::move(tc)) {}
AccessLoop::~AccessLoop() = default;

errors::Status AccessLoop::Settle(
    std::string& name, const std::optional<apiclient::ResolveSecretOrFolderResponse>& resolved,
    const std::optional<std::vector<apiclient::UserAccessMethod>>& methods) {
  if (name.empty() && resolved) name = resolved->GetName();
  // A refusal that names no way in cannot be settled; going on would print
  // an empty result or report a write that never happened.
  if (!methods) {
    return errors::Fail(
        errors::Errorf("access to %q was refused and no access methods were offered", name));
  }
  // A service that keeps refusing after every condition was settled would
  // otherwise be asked for ever.
  if (repeats_ >= kMaxAccessAttempts) {
    return errors::Fail(
        errors::Errorf("access to %q is still refused after %d attempts", name, repeats_));
  }
  ++repeats_;
  if (!uam_) uam_ = local::uamutil::NewUAMUtils(c_, tc_);
  local::uamutil::SecretScope scope;
  if (resolved) scope = {resolved->ResourceGroup, resolved->Project};
  return uam_->SelectUserAccessMethodForSecret(*methods, name, scope);
}

}  // namespace detail

errors::Status secretsCommandHelper(const ctx::Context& c, cli::Context& cc,
                                    const SecretsBody& body) {
  vdkui ui(c, cc);
  if (!cc.Args().empty()) return errors::Fail(errors::New("secrets does not take arguments"));
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  return body(c, cc, *tc);
}

Body SecretsCommand(std::initializer_list<SecretsCheck> checks, SecretsBody body) {
  return [checks = std::vector<SecretsCheck>(checks), body = std::move(body)](
             const ctx::Context& c, cli::Context& cc) -> errors::Status {
    const SecretsFlags f = ReadSecretsFlags(cc);
    for (SecretsCheck check : checks) {
      if (auto s = check(f); !s) return s;
    }
    return secretsCommandHelper(c, cc, body);
  };
}

namespace {

using client::sdk::SecretCall;

const std::vector<std::string>& DescribeColumns() {
  static const std::vector<std::string> v{"name",       "id",         "description", "created_by",
                                          "created_at", "updated_by", "updated_at"};
  return v;
}

printer::Printer NewPrinter(const cli::Context& cc, std::vector<std::string> columns) {
  return printer::Printer::New(&cc, std::move(columns)).WithNoOutputErrorMessage("no secret found");
}

}  // namespace

errors::Status secretFolderListFn(const ctx::Context& c, cli::Context& cc,
                                  const TeamClientPtr& tc) {
  const auto p = NewPrinter(cc, {"name", "type", "id", "resource_group", "project", "description"});
  const SecretsFlags f = ReadSecretsFlags(cc);
  if (!(f.ResourceGroupGiven && f.ProjectGiven && (f.PathGiven || f.IDGiven))) {
    auto items = tc->ListTopLevelSecretFoldersForUser(c);
    if (!items) return errors::Fail(items.error());
    return p.Print(*items);
  }
  auto [parent, name] = f.ID.empty() ? getParentFolderPathAndNameFromPath(f.Path)
                                     : std::pair<std::string, std::string>{};
  const auto folder = createSecretFolderIdentifier(f.ResourceGroup, f.Project, f.ID, parent, name);
  auto r = detail::SettleAccess<client::sdk::SecretItems>(
      c, tc, name, [&] { return tc->ListSecretFolderItems(c, *folder); });
  if (!r) return errors::Fail(r.error());
  return p.Print(r->Value);
}

errors::Status secretsDescribeFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc) {
  const SecretsFlags f = ReadSecretsFlags(cc);
  const auto secret = createSecretIdentifier(f.ResourceGroup, f.Project, f.ID, f.Path, f.Name);
  std::string name = f.Name;
  auto r = detail::SettleAccess<apiclient::Secret>(c, tc, name,
                                                   [&] { return tc->DescribeSecret(c, *secret); });
  if (!r) return errors::Fail(r.error());
  return NewPrinter(cc, DescribeColumns()).Print(std::vector<apiclient::Secret>{r->Value});
}

errors::Status secretFoldersDescribeFn(const ctx::Context& c, cli::Context& cc,
                                       const TeamClientPtr& tc) {
  const SecretsFlags f = ReadSecretsFlags(cc);
  const auto folder =
      createSecretFolderIdentifier(f.ResourceGroup, f.Project, f.ID, f.Path, f.Name);
  std::string name = f.Name;
  auto r = detail::SettleAccess<apiclient::SecretFolderResponse>(
      c, tc, name, [&] { return tc->DescribeSecretFolder(c, *folder); });
  if (!r) return errors::Fail(r.error());
  return NewPrinter(cc, DescribeColumns())
      .Print(std::vector<apiclient::SecretFolderResponse>{r->Value});
}

errors::Status secretRevealFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc) {
  const SecretsFlags f = ReadSecretsFlags(cc);
  const auto secret = createSecretIdentifier(f.ResourceGroup, f.Project, f.ID, f.Path, f.Name);
  std::string name = f.Name;
  auto r = detail::SettleAccess<client::sdk::RevealedSecret>(
      c, tc, name, [&] { return tc->RevealSecret(c, *secret, std::nullopt); });
  if (!r) return errors::Fail(r.error());
  // The team client always makes the key pair when it is given no key.
  if (!r->Value.PrivateKey) {
    return errors::Fail(errors::New("the reveal came back without the key to open it"));
  }
  auto values =
      client::sdk::OpenSecretValues(r->Value.Response.GetSecretJwe(), *r->Value.PrivateKey);
  if (!values) return errors::Fail(values.error());

  const std::vector<std::string> keys = cc.StringSlice("key");
  std::vector<SecretValue> rows;
  for (auto& [k, v] : *values) {
    if (keys.empty() || contains(keys, k)) rows.push_back({k, std::move(v)});
  }
  if (keys.empty()) return NewPrinter(cc, {"key_name", "secret_value"}).Print(rows);
  return NewPrinter(cc, {"secret_value"}).WithPrintColNames(false).Print(rows);
}

}  // namespace vdk
