// The narrowest view of the REST client: what forwarding this machine's
// trust to a remote session needs. Every wider view that carries the same
// operations derives from it, so a team or account client can be handed
// wherever this view is asked for.
//
// The views are abstract so that callers and their tests can substitute a
// client of their own; the one implementation of the program is the record
// the constructors of client.h make. Views do not change the client: the
// record is safe to use from any number of threads.
//
// Slots follow the operation table's order within each view. An operation
// is declared in the narrowest view holding it (an operation of the team,
// account and ProxyCommand views lives in ProxyCommandClient). Its records
// are forward-declared here rather than included: a declaration needs no
// complete type, and the views stay free of the calls' own headers.
#pragma once

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace client::sdk {

struct ForwardTrustToken;
struct ForwardTrustTokenBody;

class ForwardTrustClient {
 public:
  virtual ~ForwardTrustClient() = default;

  // A short-lived token for a client on a remote host (POST
  // "/client_trust_forward_token"); without "expires_at" in the answer it
  // expires 165 s after it was received. Fails with the request's error.
  virtual errors::Result<sdk::ForwardTrustToken> ForwardTrustToken(
      const ctx::Context& c, const ForwardTrustTokenBody& body) const = 0;
};

}  // namespace client::sdk
