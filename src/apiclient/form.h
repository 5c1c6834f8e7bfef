// The body of a request that carries form values and files: URL-encoded
// ("application/x-www-form-urlencoded") or multipart ("multipart/form-data").
#pragma once

#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "curlhttp/http.h"
#include "errors/errors.h"

namespace apiclient::detail {

// The media type of a file part.
inline constexpr std::string_view kFormFileContentType = "application/octet-stream";

// Puts the form on req as its body and sets its Content-Type. The
// request's Content-Type chooses the encoding; without one, files make it
// multipart and values alone URL-encoded. URL-encoded values are written
// like a query (keys sorted, a repeated key once per value) and keep the
// given Content-Type. A multipart body holds one part per value (keys in
// order, values in order), then one per file in the order given, under a
// fresh random boundary that occurs in none of them; the Content-Type
// becomes "multipart/form-data; boundary=<boundary>". Every file is read
// whole before anything is changed. Fails, leaving req as it was, on a
// Content-Type that is not a form type, on files with a URL-encoded one,
// or on a file that cannot be read ("form file for field <name>: <cause>",
// the cause as safefile::ReadFile gives it).
errors::Status AttachForm(curlhttp::Request& req, const FormParams& values, const FormFiles& files);

// A field or file name for the quoted parameters of Content-Disposition:
// '"', CR and LF become %22, %0D and %0A, so a name can neither end the
// quoted text nor start a header line of its own. Other bytes stay.
std::string EscapeFormDataName(std::string_view name);

}  // namespace apiclient::detail
