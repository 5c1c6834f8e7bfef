#include "apiclient/client.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <random>

#include "apiclient/codec.h"
#include "apiclient/form.h"
#include "apiclient/parse.h"
#include "apiclient/undecoded.h"
#include "apiclient/utils/utils.h"
#include "curlhttp/client.h"
#include "curlhttp/proxy.h"
#include "duration/difference.h"
#include "duration/duration.h"
#include "slog/stdlog.h"
#include "terminal/writer.h"
#include "text/text.h"
#include "trace/trace.h"
#include "urlparse/query.h"
#include "urlparse/urlparse.h"

namespace apiclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The name of the configuration's ProxyURL in the note on one that does not
// parse.
constexpr std::string_view kProxyURLSetting = "the client's proxy URL";
constexpr std::string_view kClientFeaturesHeader = "X-Vemo-HXV-Client-Features";
constexpr std::string_view kRetryAtHeader = "X-RateLimit-Retry-At";
constexpr milliseconds kMinRateLimitWait{100};

int64_t Jitter(int64_t below) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(0, below - 1);
  std::lock_guard lock(mu);
  return d(rng);
}

errors::Error Executing(const errors::Error& cause) {
  return errors::Errorf("error executing the API request: %w", cause);
}

// Ends the span when the call returns, on every path.
struct SpanEnd {
  std::shared_ptr<trace::Span> span;
  ~SpanEnd() {
    if (span) span->End();
  }
};

}  // namespace

std::string ErrNonDefaultResponse::Error() const {
  return text::Sprintf("got http status code %d, providing non-default result", StatusCode);
}

errors::Error MakeAPIError(APIError e) {
  std::string message = e.GetMessage();
  return errors::MakeWithMessage(std::move(e), std::move(message));
}

std::map<std::string, std::string> HeadersFromCtx(const ctx::Context& c) {
  const auto* m = c.Value<ContextHeadersKey>();
  return m ? *m : std::map<std::string, std::string>{};
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const std::string& e : list) {
    if (curlhttp::EqualFold(e, s)) return true;
  }
  return false;
}

std::string selectHeaderContentType(const std::vector<std::string>& types) {
  if (types.empty()) return "";
  if (contains(types, "application/json")) return "application/json";
  return types.front();
}

std::string selectHeaderAccept(const std::vector<std::string>& types) {
  if (types.empty()) return "";
  if (contains(types, "application/json")) return "application/json";
  std::string out;
  for (const std::string& t : types) out += (out.empty() ? "" : ",") + t;
  return out;
}

APIClient::APIClient(configuration cfg, std::shared_ptr<curlhttp::Transport> transport)
    : Services(&common_),
      cfg_(std::move(cfg)),
      transport_(std::move(transport)),
      tokenCache_(cfg_) {
  common_.client = this;
}

errors::Result<std::shared_ptr<APIClient>> NewAPIClient(const std::vector<ConfigOption>& options) {
  auto cfg = newConfiguration(options);
  if (!cfg) return errors::Fail(cfg.error());
  std::shared_ptr<curlhttp::Transport> transport = cfg->RoundTripper;
  if (!transport) {
    curlhttp::ClientOptions o;
    o.RootCAs = cfg->TLSRootCAs;
    o.InsecureSkipVerify = cfg->TLSInsecureSkipVerify;
    if (!cfg->ProxyURL.empty()) {
      // Read as every other proxy setting is ("host:port" is an http proxy);
      // one that does not parse leaves the environment's choice in force.
      if (auto u = curlhttp::ProxySettingURL(kProxyURLSetting, cfg->ProxyURL); u) {
        o.ForwardProxy = cfg->ProxyURL;
        o.ForwardProxySetting = std::string(kProxyURLSetting);
      } else {
        (void)terminal::Stderr().Printf("apiclient: ignoring proxy URL that does not parse: %s\n",
                                        u.error());
      }
    }
    auto made = curlhttp::NewClient(std::move(o));
    if (!made) return errors::Fail(made.error());
    transport = std::move(*made);
  }
  return std::make_shared<APIClient>(std::move(*cfg), std::move(transport));
}

std::string APIClient::URL(std::string_view path) const {
  std::string base = cfg_.Host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

errors::Result<std::shared_ptr<curlhttp::Response>> APIClient::Send(const ctx::Context& c,
                                                                    curlhttp::Request base) {
  // Client-wide headers fill in where the request has no field of the name,
  // so a call's own header wins over a default one. The default headers come
  // first: a User-Agent among them was asked for by name and beats the
  // configured one.
  for (const auto& [name, value] : cfg_.DefaultHeader) {
    if (!base.Headers.Has(name)) base.Headers.Set(name, value);
  }
  if (!base.Headers.Has("User-Agent")) base.Headers.Set("User-Agent", cfg_.UserAgent);
  if (cfg_.ClientFeatures && !base.Headers.Has(kClientFeaturesHeader)) {
    for (const auto& [name, on] : *cfg_.ClientFeatures) {
      if (on) base.Headers.Add(kClientFeaturesHeader, name);
    }
  }
  for (const auto& [name, value] : HeadersFromCtx(c)) base.Headers.Set(name, value);

  std::shared_ptr<curlhttp::Response> last;
  for (int64_t attempt = 0;; ++attempt) {
    curlhttp::Request req = base;
    if (errors::Status st = detail::Authorize(c, cfg_, tokenCache_, req); !st) {
      return errors::Fail(st.error());
    }
    if (cfg_.EnablePrintCurl) {
      errors::Status st = cfg_.PrintCurlSanitization ? utils::PrintSanitizedHTTPCurl(req)
                                                     : utils::PrintHTTPCurl(req);
      if (!st) return errors::Fail(st.error());
    }
    if (cfg_.EnableHTTPDebug) {
      (void)terminal::Stderr().Write(terminal::SafeText::Of(utils::DumpRequest(req)));
    }
    ctx::Context ac = c;
    ctx::CancelFunc cancel = [] {};
    if (cfg_.RequestTimeout > nanoseconds::zero())
      std::tie(ac, cancel) = ctx::WithTimeout(c, cfg_.RequestTimeout);
    const auto start = std::chrono::steady_clock::now();
    auto resp = transport_->RoundTrip(ac, req);
    cancel();
    if (!resp) return errors::Fail(resp.error());
    last = std::make_shared<curlhttp::Response>(std::move(*resp));
    if (cfg_.EnableHTTPDebug) {
      // The answer's headers and body are the service's text.
      (void)terminal::Stderr().Write(terminal::SafeText::Of(
          utils::DumpResponse(req, *last, std::chrono::steady_clock::now() - start)));
    }
    if (last->StatusCode != 429 || attempt >= cfg_.RateLimit.MaxRetries || c.Done()) return last;
    auto wait = detail::RateLimitWait(*last, std::chrono::system_clock::now(),
                                      Jitter(last->Headers.Has(kRetryAtHeader) ? 2900 : 5000));
    if (!wait) return errors::Fail(wait.error());
    slog::PrintLine(text::Sprintf("Request was rate limited, waiting %s to retry again", *wait));
    if (errors::Status st =
            ctx::Sleep(c, detail::BoundRateLimitWait(*wait, cfg_.RateLimit.MaxBackoff));
        !st) {
      return errors::Fail(st.error());
    }
  }
}

CallResult APIClient::callAPI(const ctx::Context& parent, std::string_view operation_id,
                              std::string_view path, std::string_view method,
                              const RequestBody& body, HeaderParams header_params,
                              const QueryParams& query_params, const FormParams& form_params,
                              const FormFiles& form_files, const ResultDecoder& result) {
  ctx::Context c = parent;
  SpanEnd span_end;
  if (cfg_.EnableTelemetry && !operation_id.empty()) {
    auto tracer = trace::GetTracerProvider()->GetTracer(std::string(kTracerName));
    std::tie(c, span_end.span) = tracer.Start(parent, std::string(operation_id));
  }

  curlhttp::Request req;
  req.Method = std::string(method);
  req.URL = URL(path);
  urlparse::Query q;
  for (const auto& [key, values] : query_params) {
    for (const std::string& v : values) q.emplace_back(key, v);
  }
  if (!q.empty()) req.URL += "?" + urlparse::EncodeQuery(std::move(q));
  for (const auto& [name, value] : header_params) req.Headers.Set(name, value);
  const bool carries_body = method == "POST" || method == "PUT" || method == "PATCH";
  if (body && carries_body) {
    auto encoded = body();
    if (!encoded) return {nullptr, Executing(encoded.error())};
    req.Body = std::move(*encoded);
  }
  if (!form_params.empty() || !form_files.empty()) {
    // A form dropped like a body would lose an upload without a word.
    if (!carries_body) {
      return {nullptr, Executing(errors::Errorf("a %s request carries no form", method))};
    }
    if (req.Body) {
      return {nullptr, Executing(errors::New("a request has either a body or a form, not both"))};
    }
    if (errors::Status st = detail::AttachForm(req, form_params, form_files); !st) {
      return {nullptr, Executing(st.error())};
    }
  }

  auto sent = Send(c, std::move(req));
  if (!sent) return {nullptr, Executing(sent.error())};
  std::shared_ptr<curlhttp::Response> resp = std::move(*sent);
  const int status = resp->StatusCode;
  if (status == 204 || status == 304) return {resp, {}};
  if (status >= 400) return {resp, errors::Errorf("non-successful status code: %d", status)};
  errors::Status decoded;
  if (result) {
    decoded = result(resp->Body);
  } else if (auto parsed = detail::Parse(resp->Body, detail::ParseMode::kWhole); !parsed) {
    decoded = errors::Fail(parsed.error());
  }
  // No answer goes back with the error; the error carries it for a caller
  // that accepts a body the decoder does not (see undecoded.h).
  if (!decoded) {
    std::string message = "error unmarshalling the raw HTTP response body: ";
    message += decoded.error().Message();
    return {nullptr,
            errors::MakeWithMessage(UndecodedAnswer{resp, message}, message, {decoded.error()})};
  }
  return {resp, {}};
}

namespace detail {

errors::Result<nanoseconds> RateLimitWait(const curlhttp::Response& resp,
                                          std::chrono::system_clock::time_point now,
                                          int64_t jitter_ms) {
  if (!resp.Headers.Has(kRetryAtHeader))
    return nanoseconds(std::chrono::seconds(5)) + milliseconds(jitter_ms);
  const std::string v = resp.Headers.Get(kRetryAtHeader);
  std::string_view digits = v;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t at = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), at);
  if (digits.empty() || digits.starts_with('+') || ec != std::errc() ||
      end != digits.data() + digits.size() || (v.starts_with('+') && digits.starts_with('-'))) {
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return errors::Fail(errors::Errorf("parsing %s %q: %s", kRetryAtHeader, v, why));
  }
  // Moments beyond the clock's range saturate: they bound to the longest
  // wait either way.
  constexpr int64_t kClockSeconds = 9'000'000'000;
  if (at > kClockSeconds) return nanoseconds::max();
  if (at < -kClockSeconds) return nanoseconds::min();
  const auto moment = std::chrono::system_clock::time_point(std::chrono::seconds(at));
  // A moment far in the past or future saturates instead of wrapping.
  return duration::SaturatingSum(duration::SaturatingSub(moment, now),
                                 milliseconds(100) + milliseconds(jitter_ms));
}

nanoseconds BoundRateLimitWait(nanoseconds wait, int64_t max_backoff) {
  const nanoseconds max = duration::Saturate(std::chrono::seconds(max_backoff));
  if (wait < nanoseconds::zero() || wait > max) wait = max;
  if (wait < kMinRateLimitWait) wait = kMinRateLimitWait;
  return wait;
}

}  // namespace detail
}  // namespace apiclient
