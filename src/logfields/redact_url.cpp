// The log's URL masking is the one of urlparse, so that a URL reads the same
// in a log record as in an error text or a debug dump.
#include <string>
#include <string_view>

#include "logfields/logfields.h"
#include "urlparse/redact.h"

namespace logfields {

static_assert(kRedactedPassword == urlparse::kRedactedPassword);

namespace detail {
bool HasAuthority(std::string_view url) { return urlparse::StartsWithAuthority(url); }
}  // namespace detail

std::string RedactURL(std::string_view url) { return urlparse::RedactPassword(url); }

}  // namespace logfields
