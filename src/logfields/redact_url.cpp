// The log's URL masking is the one of urlparse, so that a URL reads the same
// in a log record as in an error text or a debug dump.
#include <string>
#include <string_view>

#include "logfields/logfields.h"
#include "urlparse/redact.h"

namespace logfields {

static_assert(kRedactedUserInfo == urlparse::kRedactedUserInfo);

std::string RedactURL(std::string_view url) { return urlparse::RedactUserInfo(url); }

}  // namespace logfields
