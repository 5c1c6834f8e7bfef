/*
 * Keeps header fields as one flat list of name and value pairs, gives status codes their reason
 * phrases, and carries a streamed request body inside a context. Lookups by name walk the list
 * from the front and compare with EqualFold, so they agree on which names are the same, while the
 * list keeps the spelling and order it was given. The body stream is stored under a key type local
 * to this file, so other code reaches it through the two functions at the end.
 */
#include <algorithm>

#include "curlhttp/http.h"

namespace curlhttp {

bool EqualFold(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range below, as the loop counts by a's length.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds A to Z only, by hand, so the locale plays no part and other bytes must match exactly:
    // 'K' becomes 'k', '[' stays. The sum is an int, hence the cast.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Header::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
  // Removing first and then appending moves the field to the end under its new spelling: A:1, B:2
  // after Set("a", "3") is B:2, a:3. Neither view may point into this list's own strings, which
  // Del moves or frees before Add copies them.
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  // Drops every match and keeps the others in order; a name that is not there changes nothing.
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  // A field with an empty value gives the same result; Has tells the two apart.
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

std::vector<std::string> Header::Names() const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    // Compares with the names already taken, so the first spelling wins: Accept, X-A, accept gives
    // Accept, X-A. The work grows with the square of the number of names, which suits short lists.
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const std::string& n) { return EqualFold(n, e.first); });
    if (!seen) out.push_back(e.first);
  }
  return out;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Takes in the gaps between the cases, such as 306 or 419, and numbers that are no status at
    // all, so callers must be ready for an empty phrase.
    default:
      return "";
  }
}

namespace {
// Never made into an object: the type itself is the key, and Type names what is stored under it.
struct BodyStreamKey {
  using Type = BodyStream;
};
}  // namespace

ctx::Context WithBodyStream(const ctx::Context& parent, BodyStream body) {
  // Only the BodyStream is moved in; its Reader is a shared pointer, so whoever else holds it
  // shares the same reading position.
  return ctx::WithValue<BodyStreamKey>(parent, std::move(body));
}

// Const covers the struct, not the reader behind it: reading through the result uses the stream up
// for every holder.
const BodyStream* BodyStreamOf(const ctx::Context& c) { return c.Value<BodyStreamKey>(); }

}  // namespace curlhttp
