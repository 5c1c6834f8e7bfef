/*
 * Passes requests on to a base transport, adding a default User-Agent and, in dump mode, writing
 * an equivalent curl command before the exchange and a table of timings after it. The command is
 * built from the request as it will be sent, added header included. The table comes from the
 * response's trace or, without one, from the time measured around the call.
 */
#include "apiclient/utils/utils.h"
#include "httpfactory/httpfactory.h"
#include "terminal/writer.h"
#include "text/text.h"

namespace httpfactory {
namespace {

// The traffic notes carry the service's texts (an answer's Request-Id) and
// the request's own: escaped on the way to the terminal.
void Stderr(std::string_view s) { (void)terminal::Stderr().Write(terminal::SafeText::Of(s)); }

// Drops the fraction: 1.9 ms prints as 1. Steps are subtracted in nanoseconds first, so the
// printed steps need not add up to the printed total.
int64_t Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// From zero to the larger of two moments: a step that did not happen
// (no TLS on plain HTTP) counts as taking no time.
std::chrono::nanoseconds Step(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
  return to > from ? to - from : std::chrono::nanoseconds{0};
}

}  // namespace

errors::Result<std::string> CurlCommand(const curlhttp::Request& req) {
  if (req.URL.empty()) return "curl" + apiclient::utils::CurlArgs(req);
  return apiclient::utils::CurlCommand(req);
}

// base must not be null: RoundTrip calls through it unchecked.
localTransport::localTransport(std::string user_agent, std::shared_ptr<curlhttp::Transport> base,
                               bool dump)
    : UserAgent(std::move(user_agent)), Base(std::move(base)), dump_(dump) {}

errors::Result<curlhttp::Response> localTransport::RoundTrip(const ctx::Context& c,
                                                             const curlhttp::Request& req) {
  const curlhttp::Request* out = &req;
  // Declared out here because out may point to it until the function returns.
  curlhttp::Request with_ua;
  // A User-Agent the caller set wins. The request is copied only when the header must be added,
  // since req itself is const.
  if (!UserAgent.empty() && !req.Headers.Has("User-Agent")) {
    with_ua = req;
    with_ua.Headers.Set("User-Agent", UserAgent);
    out = &with_ua;
  }
  if (!dump_) return Base->RoundTrip(c, *out);
  auto line = CurlCommand(*out);
  // In dump mode a request that cannot be written as a curl command is not sent at all.
  if (!line) return errors::Fail(line.error());
  Stderr(*line + "\n");
  auto start = std::chrono::steady_clock::now();
  auto resp = Base->RoundTrip(c, *out);
  auto took = std::chrono::steady_clock::now() - start;
  // Printed for a failed exchange too, then with the measured time and an empty Request-Id.
  Stderr(detail::MetricsBlock(resp ? resp->Trace : std::nullopt, took,
                              resp ? resp->Headers.Get("Request-Id") : std::string()));
  return resp;
}

namespace detail {

std::string MetricsBlock(const std::optional<curlhttp::Timing>& timing,
                         std::chrono::nanoseconds took, std::string_view request_id) {
  curlhttp::Timing t;
  if (timing) {
    t = *timing;
  } else {
    // Without a trace just the total is known; the other moments keep their defaults.
    t.Total = took;
  }
  // The later of the two, as plain HTTP leaves TLSHandshake behind Connect. With Connect 12,
  // TLSHandshake 30, PreTransfer 31 and FirstByte 80 ms, the handshake took 18 ms and the server
  // 80 - 31 = 49 ms.
  auto tls_end = t.TLSHandshake > t.Connect ? t.TLSHandshake : t.Connect;
  std::string rec = text::Sprintf(
      "DNS lookup:        %4d ms\n"
      "TCP connection:    %4d ms\n"
      "TLS handshake:     %4d ms\n"
      "Server processing: %4d ms\n"
      "Content transfer:  %4d ms\n"
      "\n"
      "Name Lookup:    %4d ms\n"
      "Connect:        %4d ms\n"
      "Pre Transfer:   %4d ms\n"
      "Start Transfer: %4d ms\n"
      "Total:          %4d ms",
      Ms(t.DNSLookup), Ms(Step(t.DNSLookup, t.Connect)), Ms(Step(t.Connect, t.TLSHandshake)),
      Ms(Step(t.PreTransfer > tls_end ? t.PreTransfer : tls_end, t.FirstByte)),
      Ms(Step(t.FirstByte, t.Total)), Ms(t.DNSLookup), Ms(t.Connect), Ms(t.PreTransfer),
      Ms(t.FirstByte), Ms(t.Total));
  return text::Sprintf("==== http metrics ====\n%s\nRequest-Id: %s\n======================\n", rec,
                       request_id);
}

}  // namespace detail
}  // namespace httpfactory
