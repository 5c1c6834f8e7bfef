// The program's HTTP client on libcurl: one Client holds the connections,
// TLS sessions, DNS answers and cookies that all its requests share (a
// connection or TLS session only while the requests' roots are the store it
// was verified under), and
// carries each request on the caller's thread. Ending the request's context
// stops a transfer at once (the wait polls the context's descriptor beside
// the sockets). Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "curlhttp/http.h"
#include "curlhttp/roots.h"
#include "errors/errors.h"

namespace curlhttp {

struct ClientOptions {
  // Time allowed to connect, the TLS handshake included.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(30);
  // Time limit of one whole exchange, the answer body included; 0: none.
  std::chrono::milliseconds Timeout{0};
  // The roots that verify servers instead of libcurl's default, asked for
  // anew by every request, so that a store that changed is seen by the
  // next connection; a call that fails leaves libcurl's default in force
  // for that request. Unset: libcurl's default.
  std::function<errors::Result<Roots>()> RootCAs;
  // Do not verify the server's certificate or name.
  bool InsecureSkipVerify = false;
  // The proxy of each request is chosen by ChooseProxy (proxy.h) from
  // these two and the environment, and libcurl is always told the choice.
  // The configured forward proxy of every request ("host:port" is an http
  // proxy); empty: the environment's (HTTPS_PROXY, HTTP_PROXY, NO_PROXY).
  std::string ForwardProxy;
  // The name of ForwardProxy's setting in errors.
  std::string ForwardProxySetting = "the forward proxy";
  // Every request direct, whatever ForwardProxy and the environment say:
  // for services reachable only from the machine itself.
  bool Direct = false;
  // Header fields sent to a proxy in its CONNECT request (and only there).
  Header ProxyHeaders;
  // Idle time before TCP keep-alive probes start, and between them; 0:
  // libcurl's default.
  std::chrono::seconds KeepAlive{0};
  // Connections kept open for reuse, all hosts together; 0: libcurl's
  // default.
  long MaxIdleConnections = 0;
  // A kept connection idle longer than this is not reused; 0: libcurl's
  // default.
  std::chrono::seconds IdleConnTimeout{0};
  // Answers with a longer body fail.
  size_t MaxBodyBytes = kMaxBodyBytes;
  // Time allowed between sending the request and the answer's status line;
  // 0: no limit of its own. libcurl has no such limit, so the transfer loop
  // watches it.
  std::chrono::milliseconds ResponseHeaderTimeout{0};
};

// A cause of the error of a request whose server's certificate did not
// verify (no trusted root, or not for the host's name): its message stays
// libcurl's text, and callers that chose the roots can say which they were.
const errors::Error& ErrServerCertificateNotVerified();

// The payload (errors::As) of such an error: the roots it was checked
// against, as their Source names them ("" when not named).
struct UnverifiedServerCertificate {
  std::string Roots;
};

// A new client. Redirects are never followed: a 3xx answer is handed back.
// Fails only when libcurl cannot be set up.
errors::Result<std::shared_ptr<Transport>> NewClient(ClientOptions options);

}  // namespace curlhttp
