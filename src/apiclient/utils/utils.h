// Printing requests and answers for people debugging the client: a request
// as a cURL command line, and the debug dumps of requests and answers.
// Credentials never reach these texts: the values of "Authorization" and
// "X-HXV-Token" print as "OMITTED", and so do the secret members of JSON
// bodies (SecretBodyKeys). Safe from any thread.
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

// The body with the values of SecretBodyKeys replaced by "OMITTED" when it
// is a JSON document (and a secret's values in the clear, "plain_text",
// replaced whole); any other body unchanged.
std::string MaskSecrets(std::string_view body);

// Multi-line debug dumps of a request and of its answer, credentials hidden.
std::string DumpRequest(const curlhttp::Request& req);
std::string DumpResponse(const curlhttp::Request& req, const curlhttp::Response& resp,
                         std::chrono::nanoseconds took);

}  // namespace apiclient::utils
