// What the `secrets` commands share before any call: the checks of their
// flags (run before the session context exists, so a bad command line never
// logs in), the identifiers built from the flags, and the path and key
// rules. Pure functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "client/sdk/secret_identifiers.h"
#include "errors/errors.h"

namespace vdk {

// The flags a `secrets` command reads. A flag counts as given when it is set
// on the command line, even to the empty text.
struct SecretsFlags {
  std::string ResourceGroup, Project, Path, Name, ID, ParentFolderID;
  bool ResourceGroupGiven = false, ProjectGiven = false, PathGiven = false, NameGiven = false,
       IDGiven = false, ParentFolderIDGiven = false, KeyGiven = false, ValueGiven = false;
};
// Reads them from cc; the --project values are joined with ",".
SecretsFlags ReadSecretsFlags(const cli::Context& cc);

// The argument checks; each fails with the first message that applies.
errors::Status secretsListCheck(const SecretsFlags& f);
errors::Status secretCheck(const SecretsFlags& f);
errors::Status secretFolderCheck(const SecretsFlags& f);
// create and create-folder (the flag names are the same for both).
errors::Status secretCreateCheck(const SecretsFlags& f);
errors::Status keyValueCheck(const SecretsFlags& f);

// By id when id is not empty, else by the parent folder path and name.
std::unique_ptr<client::sdk::SecretResolvable> createSecretIdentifier(
    const std::string& resource_group, const std::string& project, const std::string& id,
    const std::string& parent_path, const std::string& name);
std::unique_ptr<client::sdk::SecretFolderResolvable> createSecretFolderIdentifier(
    const std::string& resource_group, const std::string& project, const std::string& id,
    const std::string& parent_path, const std::string& name);

// "/team/app/" -> ("/team/", "app"); "app" -> ("", "app"); "/" -> ("", "").
std::pair<std::string, std::string> getParentFolderPathAndNameFromPath(std::string_view path);
// The names joined with "/", then name unless it is empty or "/"; no
// leading "/".
std::string combinePathElements(const std::vector<std::string>& names, std::string_view name);
bool contains(const std::vector<std::string>& list, std::string_view s);
// One or more ASCII letters, digits, "_", "-" and ".".
bool validateSecretKey(std::string_view key);

}  // namespace vdk
