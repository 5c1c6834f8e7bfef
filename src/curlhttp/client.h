// The program's HTTP client on libcurl: one Client holds the connections,
// TLS sessions, DNS answers and cookies that all its requests share, and
// carries each request on the caller's thread. Ending the request's context
// stops a transfer at once (the wait polls the context's descriptor beside
// the sockets). Safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "curlhttp/http.h"

namespace curlhttp {

struct ClientOptions {
  // Time allowed to connect, the TLS handshake included.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(30);
  // Time limit of one whole exchange, the answer body included; 0: none.
  std::chrono::milliseconds Timeout{0};
  // PEM roots that verify servers instead of the system's.
  std::optional<std::string> RootCAsPEM;
  // Do not verify the server's certificate or name.
  bool InsecureSkipVerify = false;
  // Forward proxy for every request. None: the proxy variables of the
  // environment (http_proxy, HTTPS_PROXY, NO_PROXY).
  std::optional<std::string> ProxyURL;
  // Record connection timing in Response::Trace.
  bool RecordTiming = false;
  // Answers with a longer body fail.
  size_t MaxBodyBytes = kMaxBodyBytes;
};

// A new client. Redirects are never followed: a 3xx answer is handed back.
// Fails only when libcurl cannot be set up.
errors::Result<std::shared_ptr<Transport>> NewClient(ClientOptions options);

}  // namespace curlhttp
