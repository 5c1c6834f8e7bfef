#include "client/sdk/request.h"

#include <zlib.h>

#include <cstdlib>

#include "apiclient/codec.h"
#include "apiclient/operation.h"
#include "apiclient/utils/utils.h"
#include "client/sdk/errors.h"
#include "client/sdk/ratelimit.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "terminal/writer.h"
#include "trace/trace.h"
#include "utils/url.h"
#include "version/version.h"
#include "xbackoff/xbackoff.h"

namespace client::sdk {
namespace {

errors::Result<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return errors::Fail(errors::New("gzip: cannot start the compressor"));
  }
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return errors::Fail(errors::Errorf("gzip: compression failed (%d)", rc));
  out.resize(n);
  return out;
}

const char* JSONKind(const nlohmann::json& j) {
  if (j.is_array()) return "array";
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  return "object";
}

std::string RequestID(const curlhttp::Response& resp) { return resp.Headers.Get("Request-Id"); }

void PrintMetrics(const std::optional<curlhttp::Timing>& timing, std::chrono::nanoseconds took,
                  const std::string& request_id) {
  // The request id is the service's header.
  (void)terminal::Stderr().Write(
      terminal::SafeText::Of(httpfactory::detail::MetricsBlock(timing, took, request_id)));
}

errors::Result<Request> NewRequest(const ctx::Context& c, const remoteClient& client,
                                   std::string_view method, std::string_view url,
                                   const std::string* body);

}  // namespace

errors::Result<remoteError> DecodeRemoteError(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return errors::Fail(errors::New(body.empty() ? "unexpected end of JSON input"
                                                 : "invalid JSON in the error answer"));
  }
  remoteError e;
  if (j.is_null()) return e;
  if (!j.is_object()) {
    return errors::Fail(errors::Errorf("cannot unmarshal %s into an error object", JSONKind(j)));
  }
  auto field = [&](const char* key, auto& out) -> errors::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    using T = std::remove_reference_t<decltype(out)>;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) {
        return errors::Fail(
            errors::Errorf("cannot unmarshal %s into the error's %q", JSONKind(*it), key));
      }
      out = it->template get<std::string>();
    } else {
      if (!it->is_number_integer()) {
        return errors::Fail(
            errors::Errorf("cannot unmarshal %s into the error's %q", JSONKind(*it), key));
      }
      out = it->template get<int64_t>();
    }
    return {};
  };
  if (auto st = field("type", e.Type); !st) return errors::Fail(st.error());
  if (auto st = field("code", e.Code); !st) return errors::Fail(st.error());
  if (auto st = field("message", e.Message); !st) return errors::Fail(st.error());
  return e;
}

bool DebugHTTPRequests() {
  static const bool on = [] {
    const char* v = std::getenv(std::string(kDebugHTTPRequestsEnv).c_str());
    return v != nullptr && *v != '\0';
  }();
  return on;
}

bool CurlSanitization(std::string_view profile) {
  if (profile.starts_with("DEBUG-")) profile.remove_prefix(6);
  return profile != "tilt" && profile != "debug";
}

errors::Result<Request> newRemoteJSONRequest(const ctx::Context& c, const remoteClient& client,
                                             std::string_view method, std::string_view url,
                                             const std::optional<nlohmann::json>& body) {
  if (!body) return NewRequest(c, client, method, url, nullptr);
  std::string encoded;
  try {
    encoded = body->dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::Errorf("json: %s", e.what()));
  }
  return NewRequest(c, client, method, url, &encoded);
}

errors::Result<Request> newRemoteJSONRequest(const ctx::Context& c, const remoteClient& client,
                                             std::string_view method, std::string_view url,
                                             const EncodedJSON& body) {
  return NewRequest(c, client, method, url, &body.Text);
}

namespace {

errors::Result<Request> NewRequest(const ctx::Context& c, const remoteClient& client,
                                   std::string_view method, std::string_view url,
                                   const std::string* body) {
  Request out;
  out.req.Method = std::string(method);
  out.req.URL = std::string(url);
  bool gzipped = false;
  if (body) {
    std::string encoded = *body;
    if (encoded.size() > kGzipThreshold) {
      auto z = Gzip(encoded);
      if (!z) return errors::Fail(z.error());
      encoded = std::move(*z);
      gzipped = true;
    }
    out.req.Body = std::move(encoded);
  }
  curlhttp::Header& h = out.req.Headers;
  if (gzipped) h.Set("Content-Encoding", "gzip");
  h.Set("Accept", "application/json");
  if (body) h.Set("Content-Type", "application/json; charset=utf-8");
  if (client.tokenSource) {
    auto tok = client.tokenSource->Token(c);
    if (!tok) {
      slog::Default().Error("could not get a token for the request", logfields::Error(tok.error()),
                            slog::String("method", std::string(method)),
                            logfields::URL("url", url));
      return errors::Fail(tok.error());
    }
    h.Set("Authorization", tok->TokenType + " " + tok->AccessToken);
  }
  if (!client.hxvToken.empty()) h.Set("X-HXV-Token", client.hxvToken);
  if (!client.workloadRole.empty()) h.Set("X-HXV-Workload-Role", client.workloadRole);
  return out;
}

}  // namespace

errors::Result<Request> remoteClient::request(const ctx::Context& c, std::string_view method,
                                              std::string_view u,
                                              const std::optional<nlohmann::json>& body) const {
  return newRemoteJSONRequest(c, *this, method, u, body);
}

errors::Result<Request> remoteClient::relativeRequest(
    const ctx::Context& c, std::string_view method, std::string_view path,
    const std::optional<nlohmann::json>& body) const {
  return request(c, method, url + std::string(path), body);
}

namespace {

// "<url>/teams/<team escaped as one segment><path>".
std::string TeamURL(const remoteClient& rc, std::string_view path) {
  if (rc.teamName.empty()) {
    // A programming error of ours: never send a request to "/teams/".
    (void)terminal::Stderr().Write(terminal::SafeText(kMisuseNoTeam) + "\n");
    std::abort();
  }
  // Escaped as one segment, as generated operations do, so that a "/", "?"
  // or blank in the name cannot send the call elsewhere.
  return rc.url + "/teams/" + apiclient::detail::PathEscape(rc.teamName) + std::string(path);
}

}  // namespace

errors::Result<Request> remoteClient::relativeTeamRequest(
    const ctx::Context& c, std::string_view method, std::string_view path,
    const std::optional<nlohmann::json>& body) const {
  return request(c, method, TeamURL(*this, path), body);
}

errors::Result<Request> remoteClient::relativeTeamRequest(const ctx::Context& c,
                                                          std::string_view method,
                                                          std::string_view path,
                                                          const EncodedJSON& body) const {
  return newRemoteJSONRequest(c, *this, method, TeamURL(*this, path), body);
}

errors::Result<curlhttp::Response> remoteClient::doRaw(const ctx::Context& c,
                                                       const Request& r) const {
  curlhttp::Request req = r.AsHTTPRequest();
  auto checked = utils::CreateSafeURL(req.URL);
  if (!checked) return errors::Fail(checked.error());
  req.URL = checked->String();

  // The provider in force now, not the one of the first request: the program
  // installs its own at start-up, possibly after a request was made.
  const trace::Tracer tracer = trace::GetTracerProvider()->GetTracer(std::string(kTracerName));
  auto [sc, span] = tracer.Start(c, "client.request",
                                 {trace::String("http.url", logfields::RedactURL(req.URL)),
                                  trace::String("http.method", req.Method)});
  struct EndSpan {
    std::shared_ptr<trace::Span> s;
    ~EndSpan() { s->End(); }
  } end{span};

  const bool debug = DebugHTTPRequests();
  auto start = std::chrono::steady_clock::now();
  if (debug) {
    static const bool sanitize = CurlSanitization(version::BuildProfile());
    auto st = sanitize ? apiclient::utils::PrintSanitizedHTTPCurl(req)
                       : apiclient::utils::PrintHTTPCurl(req);
    if (!st) slog::Default().Error("Failed to print cURL.", logfields::Error(st.error()));
  }
  auto resp = clientFactory()->RoundTrip(sc, req);
  if (debug) {
    PrintMetrics(resp ? resp->Trace : std::nullopt, std::chrono::steady_clock::now() - start,
                 resp ? RequestID(*resp) : std::string());
  }
  if (!resp) {
    errors::Error err = c.Err() ? c.Err() : resp.error();
    slog::Default().Error("remote request failed", logfields::Error(err),
                          logfields::URL("url", req.URL), slog::String("method", req.Method));
    span->SetStatus(trace::StatusCode::kError, err.Message());
    span->SetAttributes({trace::Bool("error", true)});
    return errors::Fail(err);
  }
  span->SetAttributes({trace::Int64("http.status_code", resp->StatusCode)});
  if (std::string id = RequestID(*resp); !id.empty()) {
    span->SetAttributes({trace::String("http.request_id", id)});
  }
  return resp;
}

DoResult remoteClient::do_(const ctx::Context& c, const Request& r,
                           const ResultTarget* result) const {
  auto resp = doRaw(c, r);
  if (!resp) return {std::nullopt, resp.error()};
  const curlhttp::Request& req = r.AsHTTPRequest();
  if (resp->StatusCode < 200 || resp->StatusCode >= 300) {
    errors::Error err = errorResponse(req, *resp);
    return {std::move(*resp), err};
  }
  if (result) {
    auto body = parseJSONResponse(req, *resp, result);
    if (!body) return {std::move(*resp), body.error()};
  }
  return {std::move(*resp), errors::Error()};
}

errors::Error errorResponse(const curlhttp::Request& req, const curlhttp::Response& resp) {
  auto decoded = DecodeRemoteError(resp.Body);
  // Logged no larger than the error shows it.
  const std::string masked = apiclient::utils::ShownBody(resp.Body);
  if (!decoded) {
    slog::Default().Debug(
        "JSON Unmarshal error of error object", slog::String("data", masked),
        logfields::Error(decoded.error()), slog::Int64("statusCode", resp.StatusCode),
        logfields::URL("url", req.URL), slog::String("respRequestId", RequestID(resp)));
    return errors::Make(malformedResponseError{decoded.error().Message(), resp.StatusCode,
                                               req.Method, req.URL, resp.Body});
  }
  if (decoded->Type.empty()) {
    errors::Error err =
        errors::Make(malformedResponseError{"", resp.StatusCode, req.Method, req.URL, resp.Body});
    slog::Default().Debug("error object malformed from api", slog::String("data", masked),
                          logfields::Error(err), slog::Int64("statusCode", resp.StatusCode),
                          logfields::URL("url", req.URL),
                          slog::String("respRequestId", RequestID(resp)));
    return err;
  }
  errors::Error err = errors::Make(*decoded);
  slog::Default().Debug(
      "remote error returned", slog::Int64("statusCode", resp.StatusCode), logfields::Error(err),
      slog::String("errType", decoded->Type), slog::Int64("errCode", decoded->Code),
      slog::String("errMessage", decoded->Message), logfields::URL("url", req.URL),
      slog::String("respRequestId", RequestID(resp)));
  return err;
}

errors::Status unmarshalJSONResponseBody(std::string_view body, const ResultTarget& result) {
  // Decoders write parts of the answer out again, recursively: a deep
  // answer would exhaust the stack there.
  if (apiclient::JSONNestingDepth(body) > apiclient::kMaxJSONDepth) {
    return errors::Fail(errors::Errorf("answer nested deeper than %d levels",
                                       static_cast<int>(apiclient::kMaxJSONDepth)));
  }
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return errors::Fail(
        errors::New(body.empty() ? "unexpected end of JSON input" : "invalid JSON in the answer"));
  }
  if (result.IsList && !body.empty() && body.front() != '[') {
    if (!j.is_object() && !j.is_null()) {
      return errors::Fail(errors::Errorf("cannot unmarshal %s into a list envelope", JSONKind(j)));
    }
    nlohmann::json list = j.is_object() && j.contains("list") ? j["list"] : nlohmann::json();
    return result.Decode ? result.Decode(list) : errors::Status{};
  }
  if (result.DecodeText) return result.DecodeText(body);
  return result.Decode ? result.Decode(j) : errors::Status{};
}

errors::Result<std::string> parseJSONResponse(const curlhttp::Request& req,
                                              const curlhttp::Response& resp,
                                              const ResultTarget* result) {
  if (result) {
    if (auto st = unmarshalJSONResponseBody(resp.Body, *result); !st) {
      slog::Default().Debug("JSON Unmarshal error",
                            slog::String("data", apiclient::utils::ShownBody(resp.Body)),
                            logfields::Error(st.error()), logfields::URL("url", req.URL),
                            slog::String("respRequestId", RequestID(resp)));
      return errors::Fail(errors::Make(malformedResponseError{st.error().Message(), resp.StatusCode,
                                                              req.Method, req.URL, resp.Body}));
    }
  }
  return resp.Body;
}

errors::Result<curlhttp::Header> remoteClient::executeRequestWithContextReturningHeaders(
    const ctx::Context& c, const Request& r, const ResultTarget* result) const {
  auto reusable = r.AsReusableRequest();
  if (!reusable) return errors::Fail(reusable.error());
  DoResult d;
  auto st = RetryRateLimited(c, reusable->req.URL, [&] {
    d = do_(c, *reusable, result);
    const curlhttp::Response* resp = d.Response ? &*d.Response : nullptr;
    return RateLimitedTry{d.Err, resp, isRetryableRateLimitError(resp, d.Err)};
  });
  if (!st) return errors::Fail(st.error());
  return d.Response->Headers;
}

errors::Status remoteClient::executeRequestWithContext(const ctx::Context& c, const Request& r,
                                                       const ResultTarget* result) const {
  auto h = executeRequestWithContextReturningHeaders(c, r, result);
  if (!h) return errors::Fail(h.error());
  return {};
}

}  // namespace client::sdk
