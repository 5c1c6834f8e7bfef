// The server-agent calls: token renewal, access check, account state,
// platform capabilities, certificates and events.
#include "client/sdk/agent.h"

#include <map>

#include "apiclient/gen/server_agent_api.h"
#include "apiclient/server_sync.h"
#include "client/sdk/calls.h"
#include "client/sdk/tokens.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace client::sdk {

namespace {

inline constexpr std::string_view kAgentAccept = "application/json, application/vdk-patch-v1";

struct refreshServerTokenAnswer {
  std::string BearerToken;
  timestamp::Time RefreshBy;
  static const apiclient::RecordDesc& Descriptor();
};
constexpr apiclient::FieldDesc kRefreshAnswerFields[] = {
    Field<&refreshServerTokenAnswer::BearerToken>("bearer_token"),
    Field<&refreshServerTokenAnswer::RefreshBy>("refresh_by"),
};

std::string ResponseRequestID(const curlhttp::Response& resp) {
  return resp.Headers.Get("Request-Id");
}

// One answer for each asked id, in the request's order: the service's
// answer (the later of two for one id), or an explicit denial for an id it
// left out. Answers for ids nobody asked about are dropped.
std::vector<ServerAccessCheckResponse> ensureCompleteAccessCheckResponse(
    const ServerAccessCheckRequest& request,
    std::vector<std::optional<ServerAccessCheckResponse>> got) {
  if (request.TeamUserIDs.empty()) {
    std::vector<ServerAccessCheckResponse> out;
    for (auto& r : got) {
      if (r) out.push_back(std::move(*r));
    }
    return out;
  }
  std::map<std::string, ServerAccessCheckResponse> by_id;
  for (auto& r : got) {
    if (r) by_id[r->TeamUserID] = std::move(*r);
  }
  std::vector<ServerAccessCheckResponse> out;
  std::vector<std::string> missing;
  for (const std::string& id : request.TeamUserIDs) {
    if (auto it = by_id.find(id); it != by_id.end()) {
      out.push_back(it->second);
      continue;
    }
    missing.push_back(id);
    out.push_back({id, false, false, std::vector<std::string>{}});
  }
  if (!missing.empty()) {
    slog::Default().Error(
        "missing access check responses. Added explicit denials for team user IDs",
        slog::Int64("missingCount", static_cast<int64_t>(missing.size())),
        logfields::Strings("teamUserIds", missing));
  }
  return out;
}

}  // namespace

VDK_RECORD_DESCRIPTOR(refreshServerTokenAnswer, kRefreshAnswerFields)

errors::Result<ServerToken> remoteClient::RefreshServerToken(
    const ctx::Context& c, const RefreshServerTokenOptions& opts) const {
  auto req = detail::RawRequest(*this, c, "POST", url + "/refresh_server_token", opts.Info.Text);
  if (!req) return errors::Fail(req.error());
  refreshServerTokenAnswer answer;
  auto into = detail::Into(answer);
  DoResult d = do_(c, *req, &into);
  if (d.Err) return errors::Fail(d.Err);
  // The server's clock, so that the agent can tell how far its own is off.
  auto date = timestamp::ParseHTTPDate(d.Response->Headers.Get("Date"));
  if (!date) return errors::Fail(date.error());
  return ServerToken{answer.BearerToken, {*date, answer.RefreshBy}};
}

errors::Result<ServerAccessCheckResult> remoteClient::ServerAccessCheck(
    const ctx::Context& c, const ServerAccessCheckRequest& request) const {
  auto req = detail::RecordRequest(*this, c, "POST", url + "/server_access_check", request);
  if (!req) return errors::Fail(req.error());
  std::vector<std::optional<ServerAccessCheckResponse>> got;
  auto into = detail::IntoList(got);
  DoResult d = do_(c, *req, &into);
  if (d.Err) return errors::Fail(d.Err);
  auto interval = convertToDuration(d.Response->Headers.Get(kServerAccessCheckIntervalHeader));
  if (!interval) return errors::Fail(interval.error());
  return ServerAccessCheckResult{ensureCompleteAccessCheckResponse(request, std::move(got)),
                                 *interval};
}

errors::Result<ServerAccountStateResponse> remoteClient::ServerAccountState(
    const ctx::Context& c, const ServerAccountStateRequest& request) const {
  auto req = detail::RecordRequest(*this, c, "POST", url + "/server_account_state", request);
  if (!req) return errors::Fail(req.error());
  req->req.Headers.Set("Accept", kAgentAccept);
  auto resp = doRaw(c, *req);
  if (!resp) return errors::Fail(resp.error());
  if (resp->StatusCode == 204) {
    ServerAccountStateResponse correct;
    correct.PolicyIsCorrect = true;
    return correct;
  }
  if (resp->StatusCode < 200 || resp->StatusCode >= 300) {
    return errors::Fail(errorResponse(req->req, *resp));
  }
  const std::string content_type = resp->Headers.Get("Content-Type");
  auto log_attrs = [&](const errors::Error& err) {
    return std::vector<slog::Attr>{slog::String("respContentType", content_type),
                                   logfields::Error(err),
                                   slog::Int64("statusCode", resp->StatusCode),
                                   slog::String("respRequestId", ResponseRequestID(*resp))};
  };
  auto media = apiclient::detail::ParseMediaType(content_type);
  if (!media) {
    slog::Default().Error("Failed to parse Content-Type Header", log_attrs(media.error()));
    return errors::Fail(media.error());
  }
  if (*media != "application/json") {
    errors::Error err =
        errors::New("Unknown Content-Type for server account state response: " + *media);
    slog::Default().Error("Server Account State: Failed to handle Content-Type Header",
                          log_attrs(err));
    return errors::Fail(err);
  }
  ServerAccountStateResponse out;
  auto into = detail::Into(out);
  if (auto body = parseJSONResponse(req->req, *resp, &into); !body) {
    return errors::Fail(body.error());
  }
  return out;
}

errors::Result<PlatformDefinedCapabilitiesResponse> remoteClient::PlatformDefinedCapabilities(
    const ctx::Context& c) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  auto r = (*api)->ServerAgentAPI.ServerCapabilities(c).Execute();
  if (!r.Err) return PlatformDefinedCapabilitiesResponse{std::move(r.Result.Capabilities)};
  if (r.Response && r.Response->StatusCode == 404) {
    slog::Default().Warn("received 404 for platform defined capabilities, none will be enabled");
    return PlatformDefinedCapabilitiesResponse{};
  }
  return errors::Fail(r.Err);
}

errors::Result<sdk::ServerCerts> remoteClient::ServerCerts(const ctx::Context& c) const {
  auto req = relativeRequest(c, "GET", "/server_certs", std::nullopt);
  if (!req) return errors::Fail(req.error());
  sdk::ServerCerts certs;
  auto into = detail::Into(certs);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  return certs;
}

errors::Status remoteClient::ServerEvents(const ctx::Context& c,
                                          const sdk::ServerEvents& events) const {
  auto req = detail::RecordRequest(*this, c, "POST", url + "/server_events", events);
  if (!req) return errors::Fail(req.error());
  return executeRequestWithContext(c, *req, nullptr);
}

}  // namespace client::sdk
