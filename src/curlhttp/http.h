// HTTP requests and answers as plain values, and the Transport interface
// that carries one request to its answer. The libcurl client (client.h) is
// the program's transport; tests and callers may put their own in its place.
// Values are used by one thread at a time; transports are safe from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "stream/stream.h"

namespace curlhttp {

// Largest answer body read into memory (error bodies too). Past it the
// request fails before more memory is taken.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// Largest total size of an answer's header lines.
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

// Header fields in the order added; names compare without regard to ASCII
// letter case, and a name may repeat (one line per value on the wire).
class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Adds one more value of name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name by this one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of name, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Distinct names in first-seen order, as first written.
  std::vector<std::string> Names() const;
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The standard reason phrase of an HTTP status code ("Not Found"), or ""
// for a code without one.
std::string_view StatusText(int code);

// ASCII case-insensitive equality of header names.
bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string Method = "GET";
  std::string URL;  // absolute, query included
  Header Headers;
  std::optional<std::string> Body;  // none: no body at all
};

// A request body read while it is sent, for bodies too large to hold in
// memory (an archive being uploaded): exactly Length bytes, announced in
// Content-Length. It travels in the context of the one RoundTrip that sends
// it (Request stays a plain value that layers copy and print): a POST, PUT
// or PATCH without a Body of its own sent under that context reads it. It
// can be read once, so such a request is never retried.
struct BodyStream {
  std::shared_ptr<stream::Reader> Reader;
  int64_t Length = 0;
};
ctx::Context WithBodyStream(const ctx::Context& parent, BodyStream body);
// The stream given to WithBodyStream, or null.
const BodyStream* BodyStreamOf(const ctx::Context& c);

// Connection timing of one exchange, from the start of the request.
struct Timing {
  std::chrono::nanoseconds DNSLookup{};
  std::chrono::nanoseconds Connect{};
  std::chrono::nanoseconds TLSHandshake{};
  std::chrono::nanoseconds PreTransfer{};  // about to send the request
  std::chrono::nanoseconds FirstByte{};
  std::chrono::nanoseconds Total{};
};

struct Response {
  int StatusCode = 0;
  std::string Proto;  // "HTTP/1.1", "HTTP/2"
  Header Headers;
  // The whole body; a copy can be read again as often as needed.
  std::string Body;
  std::optional<Timing> Trace;  // when the transport records timing (libcurl's always does)
};

// Carries one request to its answer. Fails, with no answer, when no answer
// arrived: connection, TLS and protocol errors, the time limit, a body past
// kMaxBodyBytes, or the context ending (the error then wraps ctx's error).
// An answer of any status is not a failure.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual errors::Result<Response> RoundTrip(const ctx::Context& c, const Request& req) = 0;
};

}  // namespace curlhttp
