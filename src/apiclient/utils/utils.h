// Printing requests and answers for people debugging the client: a request
// as a cURL command line, and the debug dumps of requests and answers.
// Credentials never reach these texts: the values of "Authorization" and
// "X-HXV-Token" print as "OMITTED", and so do the secret members of JSON
// bodies (SecretBodyKeys); the user part (name and password) of the
// request's URL, and of URLs in "Location" and "Content-Location" headers,
// is hidden as errors hide it (ShownURL). Safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "curlhttp/http.h"
#include "errors/errors.h"

namespace apiclient::utils {

// What a hidden value prints as.
inline constexpr std::string_view kOmitted = "OMITTED";

// Header names whose values are credentials (compared without case).
std::span<const std::string_view> CredentialHeaders();
// JSON member names whose text values are secrets, at any depth of a body.
std::span<const std::string_view> SecretBodyKeys();

// Whether name is one of CredentialHeaders (any letter case).
bool IsCredentialHeader(std::string_view name);

// A URL as these texts show it: urlparse::RedactUserInfo, the masker that
// error texts and log records use as well.
std::string ShownURL(std::string_view url);

// The header and body arguments of a cURL command: " -H '<name>: <values
// joined by ", ">'" per header name, then, when there is a non-empty body,
// " -d <body as a Go-quoted text>". Credentials are hidden as described
// above.
std::string CurlArgs(const curlhttp::Request& req);

// The request as a cURL command: "curl -X <method> '<url>'", then
// " -H '<name>: <values joined by ", ">'" per header name, then, when there
// is a non-empty body, " -d <body as a Go-quoted text>". Credentials are
// hidden as described above.
std::string CurlCommand(const curlhttp::Request& req);

// Write "cURL Command: <CurlCommand>\n" to standard error. Both hide
// credentials: a command line is copied into tickets and chats, so the
// unsanitized form is not offered. Never fail (the body is already in
// memory).
errors::Status PrintHTTPCurl(const curlhttp::Request& req);
errors::Status PrintSanitizedHTTPCurl(const curlhttp::Request& req);

// What follows the masked part of a body that begins as a JSON document but
// is not one (cut short, or broken part way).
inline constexpr std::string_view kCutShort = " ... (not valid JSON from here on; not shown)";

// The body for an error text, a log record or a dump: a JSON document as it
// was read, spacing, layout and escapes kept, with only the text values of
// SecretBodyKeys, and of every member whose name ends in "token", "secret"
// or "password" (any letter case), replaced by "OMITTED", and the values of
// "plain_text", "aws_signed_request" and "token" replaced whole, at any
// depth. A body that begins as a document but breaks off is masked up to
// the end of the last whole token before the break, followed by kCutShort;
// any other body (empty, HTML, plain text) is returned unchanged.
// This is the one masker of answer bodies: every error text or log record
// that carries a body goes through it.
std::string MaskSecrets(std::string_view body);

// How much of a body ShownBody shows when it is not a whole JSON document,
// and what it says of the rest (the count with thousands separators).
inline constexpr size_t kShownBodyBytes = 1024;
inline constexpr std::string_view kMoreBytes = "... %s more bytes";

// The body as an error text or a log record shows it: a whole JSON document
// as MaskSecrets gives it; anything else (an HTML error page, a captive
// portal, a document broken part way) cut to its first kShownBodyBytes
// bytes (masked as MaskSecrets does, never inside a character), escaped
// for a terminal (text::EscapeNonGraphic), and followed by kMoreBytes
// when bytes are left out. Never fails.
std::string ShownBody(std::string_view body);

// Multi-line debug dumps of a request and of its answer, credentials hidden.
std::string DumpRequest(const curlhttp::Request& req);
std::string DumpResponse(const curlhttp::Request& req, const curlhttp::Response& resp,
                         std::chrono::nanoseconds took);

}  // namespace apiclient::utils
