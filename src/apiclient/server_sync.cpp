#include "apiclient/server_sync.h"

#include "apiclient/client.h"
#include "apiclient/operation.h"
#include "text/text.h"
#include "trace/trace.h"

namespace apiclient {
namespace {

constexpr std::string_view kSyncPath = "/v1/server_sync";
constexpr std::string_view kSyncSpan = "serveragentapi.syncServer";

bool IsTokenChar(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return b > 0x20 && b < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(ch) == std::string_view::npos;
}

template <class T>
errors::Error NonDefault(int status, std::string_view body, std::string_view name) {
  auto record = DecodeErrorRecord<T>(body);
  if (!record) {
    return errors::Errorf("error unmarshalling response body into %s: %w", name, record.error());
  }
  return errors::Make(ErrNonDefaultResponse{status, std::move(*record)});
}

}  // namespace

namespace detail {

errors::Result<std::string> ParseMediaType(std::string_view v) {
  std::string_view media = v.substr(0, v.find(';'));
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  media = trim(media);
  if (media.empty()) return errors::Fail(errors::New("mime: no media type"));
  size_t slash = media.find('/');
  if (slash == std::string_view::npos) {
    return errors::Fail(errors::New("mime: expected slash after first token"));
  }
  std::string_view type = media.substr(0, slash), sub = media.substr(slash + 1);
  if (type.empty() || !std::all_of(type.begin(), type.end(), IsTokenChar)) {
    return errors::Fail(errors::New("mime: expected token before slash"));
  }
  if (sub.empty() || !std::all_of(sub.begin(), sub.end(), IsTokenChar)) {
    return errors::Fail(errors::New("mime: expected token after slash"));
  }
  std::string out(media);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace detail

errors::Error decodeSyncServerError(int status, std::string_view body) {
  if (body.empty()) {
    return errors::Errorf("received non-successful status code %d with empty response body",
                          status);
  }
  switch (status) {
    case 400:
      return NonDefault<BadRequestResponse>(status, body, "BadRequestResponse");
    case 401:
      return NonDefault<UnauthorizedAccessResponse>(status, body, "UnauthorizedAccessResponse");
    case 404:
      return NonDefault<NotFoundResponse>(status, body, "NotFoundResponse");
    case 503:
      return NonDefault<ServiceUnavailableResponse>(status, body, "ServiceUnavailableResponse");
    default:
      break;
  }
  APIError api;
  if (errors::Status st = Unmarshal(body, api); !st) {
    return errors::Errorf("error unmarshalling response body into APIError: %w", st.error());
  }
  return MakeAPIError(std::move(api));
}

OpResult<std::optional<ServerSyncResult>> ServerSyncMethods::SyncServerRaw(
    const ctx::Context& parent, std::string protocol, std::optional<std::string> version,
    std::optional<std::string> have) const {
  OpResult<std::optional<ServerSyncResult>> out;
  APIClient& client = *common_->client;
  ctx::Context c = parent;
  std::shared_ptr<trace::Span> span;
  if (client.cfg().EnableTelemetry) {
    auto tracer = trace::GetTracerProvider()->GetTracer(std::string(kTracerName));
    std::tie(c, span) = tracer.Start(parent, std::string(kSyncSpan));
  }
  struct End {
    std::shared_ptr<trace::Span>& s;
    ~End() {
      if (s) s->End();
    }
  } end{span};

  ServerSyncRequest body;
  body.SetProtocol(std::move(protocol));
  if (version) body.SetVersion(std::move(*version));
  if (have) body.SetHave(std::move(*have));
  auto encoded = body.MarshalJSON();
  if (!encoded) {
    out.Err = errors::Errorf("error executing the API request: %w", encoded.error());
    return out;
  }
  curlhttp::Request req{"POST", client.URL(kSyncPath), {}, std::move(*encoded)};
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("Accept", text::Sprintf("application/json, %s", kServerSyncPatchType));
  auto sent = client.Send(c, std::move(req));
  if (!sent) {
    out.Err = errors::Errorf("error executing the API request: %w", sent.error());
    return out;
  }
  out.Response = std::move(*sent);
  const curlhttp::Response& resp = *out.Response;
  if (resp.StatusCode == 204) {
    out.Result = ServerSyncResult{};
    return out;
  }
  if (resp.StatusCode > 399) {
    out.Err = decodeSyncServerError(resp.StatusCode, resp.Body);
    return out;
  }
  const std::string ct = resp.Headers.Get("Content-Type");
  auto media = detail::ParseMediaType(ct);
  if (!media) {
    out.Err = errors::Errorf("error parsing response Content-Type %q: %w", ct, media.error());
    return out;
  }
  if (*media == "application/json") {
    ServerSyncResponse data;
    if (errors::Status st = Unmarshal(resp.Body, data); !st) {
      out.Err = errors::Errorf("error unmarshalling response body into ServerSyncResponse: %w",
                               st.error());
      return out;
    }
    out.Result = ServerSyncResult{true, std::move(data), {}};
    return out;
  }
  if (*media == kServerSyncPatchType) {
    out.Result = ServerSyncResult{true, std::nullopt, resp.Body};
    return out;
  }
  out.Err = errors::Errorf("unexpected response Content-Type %q for /v1/server_sync", *media);
  return out;
}

}  // namespace apiclient
