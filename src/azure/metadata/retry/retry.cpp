#include "azure/metadata/retry/retry.h"

#include <algorithm>
#include <mutex>

#include "curlhttp/client.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "urlparse/urlparse.h"

namespace azure::metadata::retry {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<curlhttp::Transport>& Override() {
  static std::shared_ptr<curlhttp::Transport> t;
  return t;
}

// The program's default client: environment proxies, no limit of its own.
errors::Result<std::shared_ptr<curlhttp::Transport>> DefaultClient() {
  {
    std::lock_guard lock(Mu());
    if (Override()) return Override();
  }
  static const errors::Result<std::shared_ptr<curlhttp::Transport>> client =
      curlhttp::NewClient(curlhttp::ClientOptions{});
  return client;
}

}  // namespace

errors::Result<std::string> Client::Get(const ctx::Context& c, const std::string& url) const {
  const slog::Logger log = slog::Default();
  std::chrono::milliseconds wait = FirstWait;
  for (int attempt = 1; attempt <= Attempts; ++attempt) {
    log.Debug("fetching", slog::String("url", url), slog::Int64("attempt", attempt));
    auto parsed = urlparse::Parse(url);
    if (!parsed) return errors::Fail(parsed.error());
    // A URL without a scheme or host (an empty one read from a document)
    // forms no request: retrying it cannot help.
    if (parsed->Scheme != "http" && parsed->Scheme != "https") {
      return errors::Fail(
          errors::Errorf("Get %q: unsupported protocol scheme %q", url, parsed->Scheme));
    }
    if (parsed->Host.empty())
      return errors::Fail(errors::Errorf("Get %q: no host in request URL", url));
    auto client = DefaultClient();
    if (!client) return errors::Fail(client.error());
    curlhttp::Request req;
    req.URL = url;
    req.Headers = Headers;
    auto resp = (*client)->RoundTrip(c, req);
    if (!resp) {
      // A context that ended during the exchange ends the wait below at
      // once, with the one error of an ended context.
      log.Debug("failed to fetch", slog::String("url", url), slog::Int64("attempt", attempt),
                logfields::Error(resp.error()));
    } else if (resp->StatusCode == 404) {
      return std::string();
    } else if (resp->StatusCode == 200) {
      return std::move(resp->Body);
    } else {
      log.Debug("failed to fetch", slog::String("url", url), slog::Int64("attempt", attempt),
                slog::Int64("statusCode", resp->StatusCode),
                slog::String("status", std::string(curlhttp::StatusText(resp->StatusCode))));
    }
    // Cancelled or out of time, the caller is told the same.
    if (c.WaitFor(wait)) return errors::Fail(ctx::Canceled());
    wait = std::min(wait * 2, LongestWait);
  }
  return errors::Fail(errors::Errorf("timed out while fetching %q", url));
}

namespace detail {
void SetTransport(std::shared_ptr<curlhttp::Transport> t) {
  std::lock_guard lock(Mu());
  Override() = std::move(t);
}
}  // namespace detail

}  // namespace azure::metadata::retry
