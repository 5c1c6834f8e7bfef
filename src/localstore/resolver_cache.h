// The resolution cache: server records and access methods that a resolution
// returned, kept on disk per account for a few minutes, so that the several
// processes one SSH connection starts do not ask the service again. Entries
// live in the minute-bucketed disk cache under the Data directory's
// "resolver_cache/<account digest>".
//
// A cache holds only its options; any number of threads and processes may
// use it at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/sdk/server.h"
#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "localstore/dcache/dcache.h"

namespace localstore {

// Present, with any value (even empty), it turns the cache off.
inline constexpr char kSkipResolveCacheEnv[] = "VDK_SKIP_RESOLVE_CACHE";
// The folder of the per-account caches in the Data directory.
inline constexpr std::string_view kResolverCacheDir = "resolver_cache";
// The entry keys: this prefix, then the server name or the server id.
inline constexpr std::string_view kServerKeyPrefix = "type=Server,";
inline constexpr std::string_view kUserAccessMethodsKeyPrefix = "type=UserAccessMethods,";

class ResolverCache {
 public:
  virtual ~ResolverCache() = default;
  // The server stored under name (exactly as given). A miss is the disk
  // cache's ErrNotFound, not logged; other read failures and an entry that
  // does not decode are logged as errors and returned.
  virtual errors::Result<client::sdk::Server> GetServer(const ctx::Context& c,
                                                        std::string_view name) = 0;
  // The methods stored for the server id (which callers extend with what
  // the methods were filtered by); a stored null or empty list is a hit
  // with no methods. Misses and failures as GetServer.
  virtual errors::Result<std::vector<client::sdk::UserAccessMethod>> GetUserAccessMethods(
      const ctx::Context& c, std::string_view server_id) = 0;
  // Stores the server's JSON form under name; encoding and write failures
  // are returned (an encoding failure also logged).
  virtual errors::Status SetServer(const ctx::Context& c, std::string_view name,
                                   const client::sdk::Server& server) = 0;
  // Stores the methods as a JSON array (null for a list never set).
  virtual errors::Status SetUserAccessMethods(
      const ctx::Context& c, std::string_view server_id,
      const std::optional<std::vector<client::sdk::UserAccessMethod>>& methods) = 0;
};

// The cache directory of an account: <Data>/resolver_cache/ and the first
// 16 bytes of the SHA-256 of account_key in lower-case hex.
std::string ResolverCacheDir(std::string_view data_dir, std::string_view account_key);

// The cache of the account (its key: the API address, "/t/" and the team
// name) whose entries live for lifetime (a whole number of minutes). With
// VDK_SKIP_RESOLVE_CACHE present, a cache that stores nothing and always
// misses. Otherwise opens the disk cache in the account's directory under
// the context's Data directory (made 0700, expired buckets swept); its
// failure is returned unchanged, as is a missing Data directory. now is the
// cache's clock (the system clock when empty; tests pass their own).
errors::Result<std::shared_ptr<ResolverCache>> NewResolverStore(
    const ctx::Context& c, std::string_view account_key, std::chrono::nanoseconds lifetime,
    std::function<dcache::TimePoint()> now = nullptr);

}  // namespace localstore
