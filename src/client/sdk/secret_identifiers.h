// How a user names a vaulted secret or secret folder: by id, or by the path
// of the folder that holds it plus its own name, always within a resource
// group and project given by name. Secret operations never take such a name
// directly: the service first resolves it to ids (ResolveSecretOrSecretFolder
// on the team client), which the real operation is then addressed by.
//
// The secret and folder kinds are distinct types so that a secret
// identifier cannot be passed where a folder is meant, and the other way
// round: that mistake does not compile.
#pragma once

#include <string>

#include "apiclient/gen/secrets.h"

namespace client::sdk {

// Anything the service can resolve to a secret or a folder.
class ResolvableSecretOrFolder {
 public:
  virtual ~ResolvableSecretOrFolder() = default;
  // A new lookup each call. Every field goes out as given, empty texts too;
  // the resource group and project are sent by name and type only.
  virtual apiclient::ResolveSecretOrFolderRequest ToResolveRequest() const = 0;
};

// Names a secret.
class SecretResolvable : public virtual ResolvableSecretOrFolder {
 public:
  virtual void IsSecretResolvable() const = 0;
};

// Names a secret folder.
class SecretFolderResolvable : public virtual ResolvableSecretOrFolder {
 public:
  virtual void IsSecretFolderResolvable() const = 0;
};

struct IDBasedSecretIdentifier final : SecretResolvable {
  std::string ResourceGroupName, ProjectName, SecretID;

  IDBasedSecretIdentifier() = default;
  IDBasedSecretIdentifier(std::string resource_group, std::string project, std::string id)
      : ResourceGroupName(std::move(resource_group)),
        ProjectName(std::move(project)),
        SecretID(std::move(id)) {}
  void IsSecretResolvable() const override {}
  apiclient::ResolveSecretOrFolderRequest ToResolveRequest() const override;
};

struct NameBasedSecretIdentifier final : SecretResolvable {
  std::string ResourceGroupName, ProjectName, ParentFolderPath, SecretName;

  NameBasedSecretIdentifier() = default;
  NameBasedSecretIdentifier(std::string resource_group, std::string project,
                            std::string parent_path, std::string name)
      : ResourceGroupName(std::move(resource_group)),
        ProjectName(std::move(project)),
        ParentFolderPath(std::move(parent_path)),
        SecretName(std::move(name)) {}
  void IsSecretResolvable() const override {}
  apiclient::ResolveSecretOrFolderRequest ToResolveRequest() const override;
};

struct IDBasedSecretFolderIdentifier final : SecretFolderResolvable {
  std::string ResourceGroupName, ProjectName, SecretFolderID;

  IDBasedSecretFolderIdentifier() = default;
  IDBasedSecretFolderIdentifier(std::string resource_group, std::string project, std::string id)
      : ResourceGroupName(std::move(resource_group)),
        ProjectName(std::move(project)),
        SecretFolderID(std::move(id)) {}
  void IsSecretFolderResolvable() const override {}
  apiclient::ResolveSecretOrFolderRequest ToResolveRequest() const override;
};

struct NameBasedSecretFolderIdentifier final : SecretFolderResolvable {
  std::string ResourceGroupName, ProjectName, ParentFolderPath, SecretFolderName;

  NameBasedSecretFolderIdentifier() = default;
  NameBasedSecretFolderIdentifier(std::string resource_group, std::string project,
                                  std::string parent_path, std::string name)
      : ResourceGroupName(std::move(resource_group)),
        ProjectName(std::move(project)),
        ParentFolderPath(std::move(parent_path)),
        SecretFolderName(std::move(name)) {}
  void IsSecretFolderResolvable() const override {}
  apiclient::ResolveSecretOrFolderRequest ToResolveRequest() const override;
};

}  // namespace client::sdk
