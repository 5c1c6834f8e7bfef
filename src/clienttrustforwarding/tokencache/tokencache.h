// Forwarded trust tokens kept briefly in a minute-bucketed disk cache,
// sealed by the keyring's secret box: the remote session's own cache of the
// tokens it was given, and the forwarding server's cache of the tokens it
// fetched. Both read and write through here so the sealing is the same.
//
// Threads: safe from any thread (the cache and the box are).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client_trust_forwarding.pb.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "localstore/dcache/dcache.h"

namespace clienttrustforwarding::tokencache {

// Called with the failure and the stored bytes when a cached value cannot
// be opened, before Read returns that failure.
using OpenFailed = std::function<void(const errors::Error&, std::string_view stored)>;

// The answer stored under key, opened and decoded; nullopt when there is
// none or it counts as expired (IsTrustForwardResponseExpired). Fails with
// the cache's read error, the failure to find c's secret box, the box's
// failure to open the value (unchanged, so callers can test it), or
// "proto: cannot parse invalid wire-format data for a cached forwarded
// token".
errors::Result<std::optional<client_trust_forwarding::TrustForwardResponse>> Read(
    const ctx::Context& c, localstore::dcache::Cache& cache, std::string_view key,
    const OpenFailed& on_open_failure = {});

// Stores resp under key, sealed by c's secret box. Fails with the box's or
// the cache's error.
errors::Status Write(const ctx::Context& c, localstore::dcache::Cache& cache, std::string_view key,
                     const client_trust_forwarding::TrustForwardResponse& resp);

}  // namespace clienttrustforwarding::tokencache
