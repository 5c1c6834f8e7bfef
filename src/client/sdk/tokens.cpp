#include "client/sdk/tokens.h"

#include <algorithm>

#include "internal/internal.h"

namespace client::sdk {

namespace {

constexpr apiclient::FieldDesc kClientLoginFields[] = {
    Field<&ClientLogin::ID>("id"),
    Field<&ClientLogin::Approved>("approved"),
    Field<&ClientLogin::TokenURL>("token_url"),
    Field<&ClientLogin::UserName>("user_name"),
    Field<&ClientLogin::CompleteLoginURL>("complete_login_url"),
};
constexpr apiclient::FieldDesc kTokenResponseFields[] = {
    Field<&TokenResponse::BearerToken>("bearer_token"),
    Field<&TokenResponse::UserName>("user_name"),
    Field<&TokenResponse::Expires>("expires_at"),
};
constexpr apiclient::FieldDesc kBearerTokenRespFields[] = {
    Field<&BearerTokenResp::BearerToken>("bearer_token"),
};
constexpr apiclient::FieldDesc kEnrollDeviceOptionsFields[] = {
    Field<&EnrollDeviceOptions::Type>("type"),
    OmitEmpty<&EnrollDeviceOptions::TeamHint>("team_hint"),
    Field<&EnrollDeviceOptions::Info>("info"),
};
constexpr apiclient::FieldDesc kEnrollDeviceTokenOptionsFields[] = {
    Field<&EnrollDeviceTokenOptions::Type>("type"),
    Field<&EnrollDeviceTokenOptions::TeamName>("team_name"),
    Field<&EnrollDeviceTokenOptions::Info>("info"),
    Field<&EnrollDeviceTokenOptions::TokenSecret>("token_secret"),
};
constexpr apiclient::FieldDesc kForwardTrustTokenBodyFields[] = {
    Field<&ForwardTrustTokenBody::Target>("target"),
    Field<&ForwardTrustTokenBody::Via>("via"),
};
constexpr apiclient::FieldDesc kForwardTrustTokenFields[] = {
    Field<&ForwardTrustToken::BearerToken>("bearer_token"),
    Field<&ForwardTrustToken::ExpiresAt>("expires_at"),
};
constexpr apiclient::FieldDesc kTokenInfoFields[] = {
    Field<&TokenInfo::Team>("team"),
    Field<&TokenInfo::Username>("user"),
    Field<&TokenInfo::CurrentCapabilities>("current_capabilities"),
};
constexpr apiclient::FieldDesc kServiceAuthBodyFields[] = {
    Field<&ServiceAuthBody::UID>("uid"),
};
constexpr apiclient::FieldDesc kServiceAuthTokenFields[] = {
    Field<&ServiceAuthToken::Token>("bearer_token"),
    Field<&ServiceAuthToken::URL>("url"),
};
constexpr apiclient::FieldDesc kKubernetesClusterFields[] = {
    Field<&KubernetesCluster::ID>("id"),
    Field<&KubernetesCluster::Key>("key"),
    Field<&KubernetesCluster::APIURL>("api_url"),
    Field<&KubernetesCluster::Auth>("auth"),
    Field<&KubernetesCluster::Labels>("labels"),
    Field<&KubernetesCluster::PublicCertificate>("public_certificate"),
    Field<&KubernetesCluster::CreatedAt>("created_at"),
    Field<&KubernetesCluster::UpdatedAt>("updated_at"),
};
constexpr apiclient::FieldDesc kKubernetesCredentialResponseFields[] = {
    Field<&KubernetesCredentialResponse::Type>("type"),
    Field<&KubernetesCredentialResponse::Token>("token"),
    OmitEmpty<&KubernetesCredentialResponse::Expiration>("expiration"),
};

}  // namespace

VDK_RECORD_DESCRIPTOR(ClientLogin, kClientLoginFields)
VDK_RECORD_DESCRIPTOR(TokenResponse, kTokenResponseFields)
VDK_RECORD_DESCRIPTOR(BearerTokenResp, kBearerTokenRespFields)
VDK_RECORD_DESCRIPTOR(EnrollDeviceOptions, kEnrollDeviceOptionsFields)
VDK_RECORD_DESCRIPTOR(EnrollDeviceTokenOptions, kEnrollDeviceTokenOptionsFields)
VDK_RECORD_DESCRIPTOR(ForwardTrustTokenBody, kForwardTrustTokenBodyFields)
VDK_RECORD_DESCRIPTOR(ForwardTrustToken, kForwardTrustTokenFields)
VDK_RECORD_DESCRIPTOR(TokenInfo, kTokenInfoFields)
VDK_RECORD_DESCRIPTOR(ServiceAuthBody, kServiceAuthBodyFields)
VDK_RECORD_DESCRIPTOR(ServiceAuthToken, kServiceAuthTokenFields)
VDK_RECORD_DESCRIPTOR(KubernetesCluster, kKubernetesClusterFields)
VDK_RECORD_DESCRIPTOR(KubernetesCredentialResponse, kKubernetesCredentialResponseFields)

const apiclient::RecordDesc& TokenRequestBody::Descriptor() {
  static constexpr apiclient::RecordDesc d{"TokenRequestBody", {}};
  return d;
}

bool TokenInfo::HasCapability(std::string_view name) const {
  return std::ranges::find(CurrentCapabilities, name) != CurrentCapabilities.end();
}

errors::Result<std::chrono::seconds> convertToDuration(std::string_view value) {
  if (value.empty()) return std::chrono::seconds(0);
  auto n = internal::ParseInt64(value);
  if (!n) return errors::Fail(n.error());
  return std::chrono::seconds(*n);
}

}  // namespace client::sdk
