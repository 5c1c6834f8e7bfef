#include "client/sdk/secret_identifiers.h"

#include "apiclient/gen/secrets_api.h"
#include "client/sdk/request.h"

namespace client::sdk {
namespace {

apiclient::NullableSecretResolveParent Named(const std::string& name, const char* type) {
  apiclient::NullableSecretResolveParent p;
  p.Set(apiclient::SecretResolveParent{}.SetName(name).SetType(type));
  return p;
}

apiclient::ResolveSecretOrFolderRequest Within(const std::string& resource_group,
                                               const std::string& project) {
  return apiclient::NewResolveSecretOrFolderRequest(Named(resource_group, "resource_group"),
                                                    Named(project, "project"));
}

}  // namespace

apiclient::ResolveSecretOrFolderRequest IDBasedSecretIdentifier::ToResolveRequest() const {
  auto r = Within(ResourceGroupName, ProjectName);
  r.SetId(SecretID);
  return r;
}

apiclient::ResolveSecretOrFolderRequest NameBasedSecretIdentifier::ToResolveRequest() const {
  auto r = Within(ResourceGroupName, ProjectName);
  r.SetParentFolderPath(ParentFolderPath).SetSecretName(SecretName);
  return r;
}

apiclient::ResolveSecretOrFolderRequest IDBasedSecretFolderIdentifier::ToResolveRequest() const {
  auto r = Within(ResourceGroupName, ProjectName);
  r.SetId(SecretFolderID);
  return r;
}

apiclient::ResolveSecretOrFolderRequest NameBasedSecretFolderIdentifier::ToResolveRequest() const {
  auto r = Within(ResourceGroupName, ProjectName);
  r.SetParentFolderPath(ParentFolderPath).SetSecretFolderName(SecretFolderName);
  return r;
}

errors::Result<apiclient::ResolveSecretOrFolderResponse> remoteClient::ResolveSecretOrSecretFolder(
    const ctx::Context& c, const ResolvableSecretOrFolder& identifier) const {
  using Out = errors::Result<apiclient::ResolveSecretOrFolderResponse>;
  auto api = zdqClientFactory(c);
  if (!api) return Out(errors::Fail(api.error()));
  auto res = (*api)
                 ->SecretsAPI.ResolveSecretOrFolder(c, teamName)
                 .ResolveSecretOrFolderRequest(identifier.ToResolveRequest())
                 .Execute();
  if (res.Err) return Out(errors::Fail(res.Err));
  return std::move(res.Result);
}

}  // namespace client::sdk
