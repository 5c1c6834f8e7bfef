// The bits of HTTP and AWS syntax the signed-request checks and the signer
// share: token and field-value tests, media types, and the X-Amz-Date form.
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace internal::awssts {

// Whether s is a non-empty HTTP token (a valid header field name).
bool IsToken(std::string_view s);
// Whether s is a valid HTTP field value: no control byte but tab, no DEL.
bool IsFieldValue(std::string_view s);
// The media type of a Content-Type or Accept value in lower case, its
// parameters checked and dropped. Fails on an empty or malformed value.
errors::Result<std::string> ParseMediaType(std::string_view value);

// "20150830T123600Z": UTC, eight digits of date, "T", six digits of time, "Z".
inline constexpr std::string_view kAmzDateLayout = "YYYYMMDDTHHMMSSZ";
// Fails with "parsing time %q: want YYYYMMDDTHHMMSSZ" on any other form or a
// date or time that does not exist.
errors::Result<std::chrono::sys_seconds> ParseAmzDate(std::string_view value);
std::string FormatAmzDate(std::chrono::sys_seconds t);

}  // namespace internal::awssts
