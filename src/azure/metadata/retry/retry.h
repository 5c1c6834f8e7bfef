// A GET client that retries with doubling waits, for the Azure wire
// server, which answers slowly while a machine boots. Requests go through
// the program's default HTTP client (proxies from the environment); the
// context bounds each exchange and each wait.
//
// A Client is a plain value, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "curlhttp/http.h"
#include "errors/errors.h"
#include "text/text.h"

namespace azure::metadata::retry {

struct Client {
  std::chrono::milliseconds FirstWait{0};    // after the first failed attempt
  std::chrono::milliseconds LongestWait{0};  // bound of the doubling wait
  int Attempts = 0;
  curlhttp::Header Headers;  // sent with every request, exactly these

  // The body of a 200 answer; "" and no error for a 404 answer. Other
  // answers and failed exchanges are retried; when the attempts are used up
  // it fails with "timed out while fetching %q". The context's end, during
  // an exchange or a wait, fails with the cancelled-context error
  // (ctx::Canceled(), also when the context ran out of time); a URL no
  // request can be made of fails at once.
  errors::Result<std::string> Get(const ctx::Context& c, const std::string& url) const;

  template <class... Args>
  errors::Result<std::string> Getf(const ctx::Context& c, std::string_view format,
                                   const Args&... args) const {
    return Get(c, text::Sprintf(format, args...));
  }
};

namespace detail {
// The transport Get uses in place of the default client (null: the
// default). For tests.
void SetTransport(std::shared_ptr<curlhttp::Transport> t);
}  // namespace detail

}  // namespace azure::metadata::retry
