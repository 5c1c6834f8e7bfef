#include "client/sdk/access_requests.h"

#include "apiclient/gen/mfa_approvals_api.h"
#include "apiclient/gen/rdp_signing_api.h"
#include "apiclient/gen/services_apiclient.h"
#include "apiclient/gen/teams_api.h"
#include "client/sdk/hostcheck.h"
#include "client/sdk/jsonrecord.h"
#include "client/sdk/operation_span.h"
#include "client/sdk/request.h"
#include "jose/jose.h"
#include "text/text.h"
#include "urlparse/query.h"

namespace client::sdk {
namespace {

using apiclient::FieldDesc;

// Ends the operation's span as failed when the result is an error.
template <class T>
T Finish(detail::OperationSpan& span, T result) {
  if (!result) span.Fail(result.error());
  return result;
}

// Sends an access-request record with the generated operation and returns
// the new request's id (empty text when the answer names none).
errors::Result<std::string> SendAccessRequest(const remoteClient& rc, detail::OperationSpan& span,
                                              apiclient::AccessRequestCreateRequest body) {
  using Out = errors::Result<std::string>;
  auto api = rc.zdqClientFactory(span.Context());
  if (!api) return Finish(span, Out(errors::Fail(api.error())));
  auto res = (*api)
                 ->TeamsAPI.AccessRequestCreate(span.Context(), rc.teamName)
                 .AccessRequestCreateRequest(std::move(body))
                 .Execute();
  if (res.Err) return Finish(span, Out(errors::Fail(res.Err)));
  return res.Result.GetAccessRequestId();
}

}  // namespace

namespace {
constexpr FieldDesc kCreateMFAApprovalResponseFields[] = {
    Field<&CreateMFAApprovalResponse::MFAApprovalID>("mfa_approval_id"),
    Field<&CreateMFAApprovalResponse::RedirectURL>("redirect_url"),
    Field<&CreateMFAApprovalResponse::PollingURL>("polling_url"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(CreateMFAApprovalResponse, kCreateMFAApprovalResponseFields)

namespace {
constexpr FieldDesc kMFAApprovalStateFields[] = {
    Field<&MFAApprovalState::RespMFAState>("state"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(MFAApprovalState, kMFAApprovalStateFields)

AccessRequestOption WithServerAccountAction(std::string action) {
  return [action = std::move(action)](apiclient::AccessRequestCreateRequest& r) {
    r.SetServerAccountAction(apiclient::ServerAccountUserAccessMethodAction(action));
  };
}

errors::Result<std::string> remoteClient::AccessRequest(
    const ctx::Context& c, std::string_view resource_id, std::string_view resource_type,
    std::string_view access_request_type_id, std::string_view identity,
    const std::optional<std::vector<std::string>>& rule_ids,
    const std::vector<AccessRequestOption>& opts) const {
  detail::OperationSpan span(c, "AccessRequest");
  auto body = apiclient::NewAccessRequestCreateRequest(std::string(resource_id),
                                                       std::string(resource_type));
  if (rule_ids) body.SetRuleIds(*rule_ids);
  if (!identity.empty()) body.SetIdentity(std::string(identity));
  if (!access_request_type_id.empty()) body.SetRequestTypeId(std::string(access_request_type_id));
  for (const AccessRequestOption& o : opts) o(body);
  return SendAccessRequest(*this, span, std::move(body));
}

errors::Result<std::string> remoteClient::AccessRequestForSecret(
    const ctx::Context& c, std::string_view secret_id, std::string_view access_request_type_id,
    std::string_view resource_group_id, std::string_view project_id,
    const std::optional<std::vector<std::string>>& rule_ids) const {
  detail::OperationSpan span(c, "AccessRequestForSecret");
  auto body = apiclient::NewAccessRequestCreateRequest(std::string(secret_id), "secret");
  if (rule_ids) body.SetRuleIds(*rule_ids);
  if (!access_request_type_id.empty()) body.SetRequestTypeId(std::string(access_request_type_id));
  if (!resource_group_id.empty()) body.SetResourceGroupId(std::string(resource_group_id));
  if (!project_id.empty()) body.SetProjectId(std::string(project_id));
  return SendAccessRequest(*this, span, std::move(body));
}

errors::Result<CreateMFAApprovalResponse> remoteClient::CreateMFAApproval(
    const ctx::Context& c, std::string_view resource_type, std::string_view identity,
    std::string_view resource_id, const std::optional<std::vector<std::string>>& rule_ids) const {
  using Out = errors::Result<CreateMFAApprovalResponse>;
  detail::OperationSpan span(c, "CreateMFAApproval");
  auto api = zdqClientFactory(span.Context());
  if (!api) return Finish(span, Out(errors::Fail(api.error())));
  // "next_url" is never sent: the service then ends the browser flow on its
  // own page, and this client polls instead of waiting for a redirect.
  auto body = apiclient::NewMFAApprovalCreateRequest(
      std::string(resource_id), apiclient::MFAApprovalResourceType(resource_type), rule_ids);
  if (!identity.empty()) body.SetIdentity(std::string(identity));
  auto res = (*api)
                 ->MfaApprovalsAPI.CreateMFAApproval(span.Context(), teamName)
                 .MFAApprovalCreateRequest(std::move(body))
                 .Execute();
  if (res.Err) return Finish(span, Out(errors::Fail(res.Err)));
  return CreateMFAApprovalResponse{res.Result.GetMfaId(), res.Result.GetRedirectUrl(),
                                   res.Result.GetPollingUrl()};
}

errors::Status remoteClient::WaitForMFAApproval(const ctx::Context& c,
                                                std::string_view polling_url) const {
  return detail::WaitForMFAApproval(*this, c, polling_url, detail::RealPollWait);
}

errors::Status detail::WaitForMFAApproval(const remoteClient& rc, const ctx::Context& c,
                                          std::string_view polling_url, const PollWait& wait) {
  OperationSpan span(c, "WaitForMFAApproval");
  // The polls carry the account's credentials: they go only to its own host.
  if (auto st = checkHostMatchesURL(rc, kPollingURLKind, polling_url); !st) {
    return Finish(span, st);
  }
  // One record for all polls: an answer without "state" keeps the last one.
  MFAApprovalState state;
  ResultTarget into{false, [&state](const nlohmann::json& j) -> errors::Status {
                      return apiclient::Unmarshal(j.dump(), state);
                    }};
  for (;;) {
    auto req = rc.request(span.Context(), "GET", polling_url, std::nullopt);
    if (!req) return Finish(span, errors::Status(errors::Fail(req.error())));
    if (auto st = rc.executeRequestWithContext(span.Context(), *req, &into); !st) {
      return Finish(span, st);
    }
    if (state.RespMFAState == kMFAStateValid) return {};
    if (state.RespMFAState == kMFAStateInvalid) {
      return Finish(span,
                    errors::Status(errors::Fail(errors::New(std::string(kMFAInvalidMessage)))));
    }
    if (state.RespMFAState != kMFAStateInProgress) {
      return Finish(span, errors::Status(errors::Fail(errors::Errorf(
                              std::string(kMFAUnexpectedStateFormat), state.RespMFAState))));
    }
    if (auto st = wait(span.Context(), kMFAPollInterval); !st) return Finish(span, st);
  }
}

errors::Result<std::vector<jose::JSONWebKey>> remoteClient::GatewaySigningKeys(
    const ctx::Context& c, std::string_view key_id) const {
  using Out = errors::Result<std::vector<jose::JSONWebKey>>;
  auto req = relativeTeamRequest(
      c, "GET", "/gateway_signing_keys?" + urlparse::EncodeQuery({{"key_id", std::string(key_id)}}),
      std::nullopt);
  if (!req) return Out(errors::Fail(req.error()));
  std::vector<jose::JSONWebKey> keys;
  ResultTarget into{
      false, [&keys](const nlohmann::json& j) -> errors::Status {
        if (j.is_null()) return {};
        if (!j.is_object()) {
          return errors::Fail(
              errors::New("json: cannot unmarshal the gateway signing keys: not an object"));
        }
        auto it = j.find("public_keys");
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_array()) {
          return errors::Fail(errors::New("json: cannot unmarshal \"public_keys\": not a list"));
        }
        for (const auto& k : *it) {
          auto key = jose::ParseJWK(k.dump());
          if (!key) return errors::Fail(key.error());
          keys.push_back(std::move(*key));
        }
        return {};
      }};
  if (auto st = executeRequestWithContext(c, *req, &into); !st)
    return Out(errors::Fail(st.error()));
  return keys;
}

errors::Result<apiclient::RDPSigningCertificateResponse> remoteClient::RDPSigningCertificate(
    const ctx::Context& c) const {
  using Out = errors::Result<apiclient::RDPSigningCertificateResponse>;
  auto api = zdqClientFactory(c);
  if (!api) return Out(errors::Fail(api.error()));
  auto res = (*api)->RdpSigningAPI.GetRDPSigningCertificate(c, teamName).Execute();
  if (res.Err) return Out(errors::Fail(res.Err));
  if (res.Result.size() != 1) {
    return Out(errors::Fail(errors::Errorf(std::string(kRDPCertificateCountFormat),
                                           static_cast<int64_t>(res.Result.size()))));
  }
  return std::move(res.Result.front());
}

}  // namespace client::sdk
