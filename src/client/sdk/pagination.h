// Page links of list answers (the Link header's first, prev, next and last
// relations) and the loop that follows next links by their offset, for the
// REST client's list calls. Pure functions; the loop runs the caller's fetch
// on the caller's thread, one page at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "curlhttp/http.h"
#include "errors/errors.h"

namespace client::sdk {

// The links of one answer; "" where the answer gives none.
struct pages {
  std::string NextPage;
  std::string PrevPage;
  std::string FirstPage;
  std::string LastPage;
};

// The links of the first Link field of resp. An entry is
// `<url>; rel="name"` (several rel parameters allowed); entries that are
// malformed or whose URL fails the service-URL check are skipped. Never
// fails. Entries are split at every ",", so a URL with a comma is lost.
pages pageValues(const curlhttp::Response& resp);

// Whether a page link is unusable: it ends with "?".
bool pageIsInvalid(std::string_view page);

// The answer an operation came back with, or an empty one (no links) when
// none came, for paginate's first page and fetch's results.
const curlhttp::Response& AnswerOf(const std::shared_ptr<curlhttp::Response>& resp);

// Fetches and consumes the page at an offset; returns that page's answer.
using PageFetcher = std::function<errors::Result<curlhttp::Response>(const std::string& offset)>;

// "invalid offset".
const errors::Error& ErrInvalidOffset();

// Follows the next links from first until an answer gives no usable one.
// Fails with the URL check's error, with "invalid offset" when a next link
// has not exactly one "offset" query value, or with fetch's error unchanged.
errors::Status paginate(const curlhttp::Response& first, const PageFetcher& fetch);

}  // namespace client::sdk
