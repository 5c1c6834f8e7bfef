#include "vdk/secrets_args.h"

#include <algorithm>

namespace vdk {
namespace {

// resource group, project, then --id against --path and --name.
errors::Status OneItemCheck(const SecretsFlags& f, bool folder) {
  if (!f.ResourceGroupGiven) return errors::Failf("must specify --%s", "resource-group");
  if (!f.ProjectGiven) return errors::Failf("must specify --%s", "project");
  if (f.IDGiven && (f.PathGiven || f.NameGiven)) {
    return errors::Failf("cannot specify --%s or --%s with --%s", "path", "name", "id");
  }
  if (folder) {
    if (!f.IDGiven && !f.NameGiven) {
      return errors::Failf("must either specify %s, or --%s and %s", "id", "path", "name");
    }
  } else if (!f.IDGiven && !(f.PathGiven && f.NameGiven)) {
    return errors::Failf("must specify --%s, or --%s and --%s", "id", "path", "name");
  }
  return {};
}

}  // namespace

SecretsFlags ReadSecretsFlags(const cli::Context& cc) {
  SecretsFlags f;
  f.ResourceGroup = cc.String("resource-group");
  f.ResourceGroupGiven = cc.IsSet("resource-group");
  const auto projects = cc.StringSlice("project");
  for (size_t i = 0; i < projects.size(); ++i) f.Project += (i ? "," : "") + projects[i];
  f.ProjectGiven = cc.IsSet("project");
  f.Path = cc.String("path");
  f.PathGiven = cc.IsSet("path");
  f.Name = cc.String("name");
  f.NameGiven = cc.IsSet("name");
  f.ID = cc.String("id");
  f.IDGiven = cc.IsSet("id");
  f.ParentFolderID = cc.String("parent-folder-id");
  f.ParentFolderIDGiven = cc.IsSet("parent-folder-id");
  f.KeyGiven = cc.IsSet("key");
  f.ValueGiven = cc.IsSet("value");
  return f;
}

errors::Status secretsListCheck(const SecretsFlags& f) {
  const int given = int(f.ResourceGroupGiven) + int(f.ProjectGiven) + int(f.PathGiven || f.IDGiven);
  if (given != 0 && given != 3) {
    return errors::Failf(
        "must either specify --%s, --%s, and either --%s or %s, or none of these options",
        "resource-group", "project", "path", "id");
  }
  if (f.PathGiven && f.IDGiven)
    return errors::Failf("cannot specify both --%s and --%s", "path", "id");
  return {};
}

errors::Status secretCheck(const SecretsFlags& f) { return OneItemCheck(f, false); }
errors::Status secretFolderCheck(const SecretsFlags& f) { return OneItemCheck(f, true); }

errors::Status secretCreateCheck(const SecretsFlags& f) {
  if (!f.ResourceGroupGiven) return errors::Failf("must specify --%s", "resource-group");
  if (!f.ProjectGiven) return errors::Failf("must specify --%s", "project");
  if (f.PathGiven == f.ParentFolderIDGiven) {
    return errors::Failf("must specify either --%s or %s", "path", "parent-folder-id");
  }
  if (!f.NameGiven) return errors::Failf("must specify %s", "name");
  return {};
}

errors::Status keyValueCheck(const SecretsFlags& f) {
  if (!f.KeyGiven) return errors::Failf("must specify --%s", "key");
  if (!f.ValueGiven) return errors::Failf("must specify --%s", "value");
  return {};
}

std::unique_ptr<client::sdk::SecretResolvable> createSecretIdentifier(
    const std::string& resource_group, const std::string& project, const std::string& id,
    const std::string& parent_path, const std::string& name) {
  if (!id.empty()) {
    return std::make_unique<client::sdk::IDBasedSecretIdentifier>(resource_group, project, id);
  }
  return std::make_unique<client::sdk::NameBasedSecretIdentifier>(resource_group, project,
                                                                  parent_path, name);
}

std::unique_ptr<client::sdk::SecretFolderResolvable> createSecretFolderIdentifier(
    const std::string& resource_group, const std::string& project, const std::string& id,
    const std::string& parent_path, const std::string& name) {
  if (!id.empty()) {
    return std::make_unique<client::sdk::IDBasedSecretFolderIdentifier>(resource_group, project,
                                                                        id);
  }
  return std::make_unique<client::sdk::NameBasedSecretFolderIdentifier>(resource_group, project,
                                                                        parent_path, name);
}

std::pair<std::string, std::string> getParentFolderPathAndNameFromPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

std::string combinePathElements(const std::vector<std::string>& names, std::string_view name) {
  std::vector<std::string_view> parts(names.begin(), names.end());
  if (!name.empty() && name != "/") parts.push_back(name);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

bool validateSecretKey(std::string_view key) {
  if (key.empty()) return false;
  return std::ranges::all_of(key, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-' || ch == '.';
  });
}

}  // namespace vdk
