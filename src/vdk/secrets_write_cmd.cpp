// The `secrets` write commands: create-folder, create, update-secret,
// update-secret-metadata, update-folder-metadata, delete and delete-folder.
// Each prints one plain line on success, the item's name quoted in ASCII.
// The deletes ask first unless --force is given, and send nothing when the
// answer is no.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "text/sprintf.h"
#include "vdk/interaction/activities.h"
#include "vdk/printer/printer.h"
#include "vdk/secrets_cmd.h"

namespace vdk {
namespace {

using apiclient::ResolveSecretOrFolderResponse;
using client::sdk::SecretCall;

// The folder a create addresses: by --parent-folder-id, else by --path
// split into its parent path and name.
std::unique_ptr<client::sdk::SecretFolderResolvable> ParentFolder(const SecretsFlags& f) {
  // A given folder ID wins: --path is then not read and goes in as empty path and name. Otherwise
  // the ID is empty, so the two forms do not mix.
  if (!f.ParentFolderID.empty()) {
    return createSecretFolderIdentifier(f.ResourceGroup, f.Project, f.ParentFolderID, "", "");
  }
  auto [parent, name] = getParentFolderPathAndNameFromPath(f.Path);
  return createSecretFolderIdentifier(f.ResourceGroup, f.Project, "", parent, name);
}

// The key and value pairs of --key and --value, paired by position. A
// repeated key fails unless last_wins, when its last value stays.
errors::Result<std::map<std::string, std::string>> KeyValues(const cli::Context& cc,
                                                             bool last_wins) {
  const std::vector<std::string> keys = cc.StringSlice("key");
  const std::vector<std::string> values = cc.StringSlice("value");
  // The loop reads values by the key's position, so two --key and one --value would read past the
  // end. With neither flag given the counts agree at 0 and the map is empty.
  if (keys.size() != values.size()) {
    return errors::Fail(errors::New("mismatched number of keys and values"));
  }
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!validateSecretKey(keys[i])) {
      return errors::Fail(errors::Errorf(
          "invalid format for key. Must contain only alphanumeric characters or _, -, or . Key: "
          "%s",
          keys[i]));
    }
    // With --key a --value 1 --key a --value 2, a create stops here, while an update lets the
    // assignment below overwrite 1 and ends with a = 2.
    if (!last_wins && out.contains(keys[i])) {
      return errors::Fail(errors::New("secret cannot contain duplicate keys"));
    }
    out[keys[i]] = values[i];
  }
  return out;
}

// --new-name (empty when not given) and --description (none when not
// given, the empty text when given empty); fails when neither changes
// anything.
struct Metadata {
  // An empty --new-name counts as no rename, whereas the optional below tells an emptied
  // description from an untouched one.
  std::string NewName;
  std::optional<std::string> Description;
};
errors::Result<Metadata> ReadMetadata(const cli::Context& cc) {
  Metadata m;
  if (cc.IsSet("new-name")) m.NewName = cc.String("new-name");
  if (cc.IsSet("description")) m.Description = cc.String("description");
  // An empty --description alone passes, since the optional is set; an empty --new-name alone
  // fails.
  if (!m.Description && m.NewName.empty()) {
    return errors::Fail(
        errors::Errorf("must specify either --%s or --%s", "new-name", "description"));
  }
  return m;
}

// The static empty string gives the returned reference something that outlives the call when
// nothing was resolved; a local string would be gone before the caller prints it.
const std::string& ResolvedName(const std::optional<ResolveSecretOrFolderResponse>& r) {
  static const std::string none;
  return r ? r->GetName() : none;
}

// The resolved folder's path and name joined for display: its place as it
// was before the change.
std::string ResolvedFolderPath(const std::optional<ResolveSecretOrFolderResponse>& r) {
  // Holds the path's names in order; the folder's own name is joined on separately. With nothing
  // resolved, an empty list and an empty name are joined, so callers need no check.
  std::vector<std::string> names;
  if (r) {
    for (const auto& e : r->GetPath()) names.push_back(e.GetName());
  }
  return combinePathElements(names, ResolvedName(r));
}

void Created(const std::string& name) {
  printer::SafePrintf("%+q was successfully created\n", name);
}
void Saved(const std::string& name) {
  printer::SafePrintf("Your changes to %+q were successfully saved\n", name);
}
void Deleted(const std::string& name) {
  printer::SafePrintf("%+q was successfully deleted\n", name);
}

}  // namespace

namespace detail {

// Success means go ahead; a failure of any kind means do not delete, so a caller only passes it
// on. The text in what starts the messages: "secret folder" gives "secret folder deletion canceled
// by user" on a no.
errors::Status confirmDeletion(const ctx::Context& c, bool force, std::string_view what,
                               std::string warning) {
  if (force) return {};
  const std::string canceled = text::Sprintf("%s deletion canceled", what);
  // Two layers can fail: the receiving itself, which leaves no answer, and the activity, whose
  // error travels inside the answer. The next line folds both into err.
  auto answer = interaction::Receive(c, interaction::User()->ConfirmWithWarning(c, warning));
  errors::Error err = answer ? answer->Err : answer.error();
  if (!err.IsNil()) {
    // Only a cancellation carried in the answer gets the bare message. Other errors, a failed
    // receive included, are wrapped with %w so that the cause stays visible.
    if (answer && errors::Is(err, ctx::Canceled())) return errors::Fail(errors::New(canceled));
    return errors::Fail(errors::Errorf("%s: %w", canceled, err));
  }
  if (!answer->Result) return errors::Fail(errors::New(canceled + " by user"));
  return {};
}

}  // namespace detail

// The request goes to SettleAccess as a lambda that captures locals by reference, so parent and
// description must live until that call returns. The request sends f.Name; the success line prints
// name, the variable SettleAccess was given.
errors::Status secretFolderCreateFn(const ctx::Context& c, cli::Context& cc,
                                    const TeamClientPtr& tc) {
  const SecretsFlags f = ReadSecretsFlags(cc);
  const std::string description = cc.String("description");
  const auto parent = ParentFolder(f);
  std::string name = f.Name;
  auto r = detail::SettleAccess<apiclient::SecretFolderResponse>(
      c, tc, name, [&] { return tc->CreateSecretFolder(c, *parent, f.Name, description); });
  if (!r) return errors::Fail(r.error());
  Created(name);
  return {};
}

// The pairs are checked before SettleAccess runs, so a mismatched, malformed or repeated key ends
// the command without a create request.
errors::Status secretCreateFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc) {
  const SecretsFlags f = ReadSecretsFlags(cc);
  const std::string description = cc.String("description");
  const auto parent = ParentFolder(f);
  auto values = KeyValues(cc, /*last_wins=*/false);
  if (!values) return errors::Fail(values.error());
  std::string name = f.Name;
  auto r = detail::SettleAccess<apiclient::Secret>(
      c, tc, name, [&] { return tc->CreateSecret(c, *parent, f.Name, description, *values); });
  if (!r) return errors::Fail(r.error());
  Created(name);
  return {};
}

// Passes an empty new name and no description, the same values ReadMetadata yields for flags not
// given, so that only the key and value pairs are put forward for change.
errors::Status secretUpdateFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc) {
  const SecretsFlags f = ReadSecretsFlags(cc);
  auto values = KeyValues(cc, /*last_wins=*/true);
  if (!values) return errors::Fail(values.error());
  const auto secret = createSecretIdentifier(f.ResourceGroup, f.Project, f.ID, f.Path, f.Name);
  std::string name;  // always the resolved secret's
  auto r = detail::SettleAccess<apiclient::Secret>(
      c, tc, name, [&] { return tc->UpdateSecret(c, *secret, "", std::nullopt, *values); });
  if (!r) return errors::Fail(r.error());
  Saved(ResolvedName(r->Resolved));
  return {};
}

// The counterpart of secretUpdateFn: std::nullopt in place of a map means no pairs are passed,
// which is not the same as passing an empty map.
errors::Status secretUpdateMDFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc) {
  const SecretsFlags f = ReadSecretsFlags(cc);
  auto md = ReadMetadata(cc);
  if (!md) return errors::Fail(md.error());
  const auto secret = createSecretIdentifier(f.ResourceGroup, f.Project, f.ID, f.Path, f.Name);
  std::string name = f.Name;
  auto r = detail::SettleAccess<apiclient::Secret>(c, tc, name, [&] {
    return tc->UpdateSecret(c, *secret, md->NewName, md->Description, std::nullopt);
  });
  if (!r) return errors::Fail(r.error());
  // The answer's name: a renamed secret is reported under its new one.
  Saved(r->Value.GetName());
  return {};
}

errors::Status secretFolderUpdateFn(const ctx::Context& c, cli::Context& cc,
                                    const TeamClientPtr& tc) {
  const SecretsFlags f = ReadSecretsFlags(cc);
  auto md = ReadMetadata(cc);
  if (!md) return errors::Fail(md.error());
  const auto folder =
      createSecretFolderIdentifier(f.ResourceGroup, f.Project, f.ID, f.Path, f.Name);
  std::string name = f.Name;
  auto r = detail::SettleAccess<apiclient::SecretFolderResponse>(c, tc, name, [&] {
    return tc->UpdateSecretFolder(c, *folder, md->NewName, md->Description);
  });
  if (!r) return errors::Fail(r.error());
  // For a folder db inside prod renamed to sql, this still names prod and db, because it reads the
  // resolved folder and not the answer.
  Saved(ResolvedFolderPath(r->Resolved));
  return {};
}

// The confirmation has to stay ahead of SettleAccess, whose lambda carries the request that cannot
// be undone.
errors::Status secretDeleteFn(const ctx::Context& c, cli::Context& cc, const TeamClientPtr& tc) {
  const SecretsFlags f = ReadSecretsFlags(cc);
  if (auto s =
          detail::confirmDeletion(c, cc.Bool("force"), "secret",
                                  "This will permanently delete the secret. This action CANNOT be "
                                  "undone. Are you sure you want to delete this secret?");
      !s) {
    return s;
  }
  const auto secret = createSecretIdentifier(f.ResourceGroup, f.Project, f.ID, f.Path, f.Name);
  std::string name;  // always the resolved secret's
  auto r = detail::SettleAccess<std::monostate>(c, tc, name,
                                                [&] { return tc->DeleteSecret(c, *secret); });
  if (!r) return errors::Fail(r.error());
  // A delete brings back no value, hence std::monostate above, so the name is taken from the
  // resolved secret.
  Deleted(ResolvedName(r->Resolved));
  return {};
}

errors::Status secretFolderDeleteFn(const ctx::Context& c, cli::Context& cc,
                                    const TeamClientPtr& tc) {
  const SecretsFlags f = ReadSecretsFlags(cc);
  if (auto s = detail::confirmDeletion(
          c, cc.Bool("force"), "secret folder",
          "This will permanently delete the folder and all its contents. This "
          "action CANNOT be undone. Are you sure you want to delete this "
          "secret folder?");
      !s) {
    return s;
  }
  const auto folder =
      createSecretFolderIdentifier(f.ResourceGroup, f.Project, f.ID, f.Path, f.Name);
  std::string name = f.Name;
  auto r = detail::SettleAccess<std::monostate>(c, tc, name,
                                                [&] { return tc->DeleteSecretFolder(c, *folder); });
  if (!r) return errors::Fail(r.error());
  // The joined path, unlike a bare name, tells apart folders of the same name under different
  // parents.
  Deleted(ResolvedFolderPath(r->Resolved));
  return {};
}

}  // namespace vdk
