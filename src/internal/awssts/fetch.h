// One bounded HTTP exchange of the credential chain. Plain http goes only to
// the local-link and loopback endpoints the chain allows, directly (a proxy
// must never see instance or container credentials); https goes through
// the environment's proxies as the factory's clients choose them, trusting
// the system's roots (SSL_CERT_FILE honoured). Not through the factory's
// clients themselves: their debug dump would print request bodies, and the
// web-identity exchange carries its token in the body. Safe from any thread.
#pragma once

#include <chrono>

#include "ctx/ctx.h"
#include "curlhttp/http.h"
#include "errors/errors.h"

namespace internal::awssts {

// The answer of any status, or the transport's failure. The request ends
// after bound or when c ends, whichever is first.
errors::Result<curlhttp::Response> Fetch(const ctx::Context& c, const curlhttp::Request& req,
                                         std::chrono::seconds bound);

}  // namespace internal::awssts
