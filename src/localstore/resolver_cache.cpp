/*
 * Keeps resolved servers and access methods as JSON text in a disk cache with a directory per
 * account. NewResolverStore picks the implementation: one that stores nothing when the environment
 * switch is present, otherwise one that encodes records and hands them to dcache under a key
 * prefixed by type. Lookups go the other way, through a helper that tells a plain miss from a real
 * failure before the text is decoded. The account is part of the directory and not of the keys, so
 * a cache object serves just the account it was opened for.
 */
#include "localstore/resolver_cache.h"

#include <cstdlib>

#include "apiclient/codec.h"
#include "appdir/appdir.h"
#include "localstore/dcache/dcache.h"
#include "logfields/logfields.h"
#include "ossl/ossl.h"
#include "pathutil/pathutil.h"
#include "slog/slog.h"

namespace localstore {
namespace {

using client::sdk::Server;
using client::sdk::UserAccessMethod;
using Methods = std::vector<UserAccessMethod>;

// Lookups give the same error as an ordinary miss, so callers need no special case when caching is
// off.
class NoopCache : public ResolverCache {
 public:
  errors::Result<Server> GetServer(const ctx::Context&, std::string_view) override {
    return errors::Fail(localstore::dcache::ErrNotFound());
  }
  errors::Result<Methods> GetUserAccessMethods(const ctx::Context&, std::string_view) override {
    return errors::Fail(localstore::dcache::ErrNotFound());
  }
  errors::Status SetServer(const ctx::Context&, std::string_view, const Server&) override {
    return {};
  }
  errors::Status SetUserAccessMethods(const ctx::Context&, std::string_view,
                                      const std::optional<Methods>&) override {
    return {};
  }
};

// Keeps no decoded records: a lookup reads and parses the disk entry afresh, so it sees what
// another process has stored meanwhile.
class DefaultResolverCache : public ResolverCache {
 public:
  explicit DefaultResolverCache(std::unique_ptr<dcache::Cache> cache) : cache_(std::move(cache)) {}

  errors::Result<Server> GetServer(const ctx::Context& c, std::string_view name) override {
    // The prefix keeps the two kinds apart in one directory: a server named x is filed under
    // "type=Server,x", the methods of an id x under "type=UserAccessMethods,x".
    auto text = Read(c, std::string(kServerKeyPrefix) + std::string(name), "name", name);
    if (!text) return errors::Fail(text.error());
    Server s;
    // A damaged entry gives the decoder's error and not a miss, so a caller that tests for
    // ErrNotFound has this case to handle as well.
    if (auto st = s.UnmarshalJSON(*text); !st) {
      slog::Default().Error("Failed to parse server from resolver cache",
                            logfields::Error(st.error()), slog::String("name", std::string(name)));
      return errors::Fail(st.error());
    }
    return s;
  }

  errors::Result<Methods> GetUserAccessMethods(const ctx::Context& c,
                                               std::string_view server_id) override {
    auto text = Read(c, std::string(kUserAccessMethodsKeyPrefix) + std::string(server_id),
                     "serverID", server_id);
    if (!text) return errors::Fail(text.error());
    // The optional takes in a stored null, which stands for a list never set; value_or below turns
    // it into an empty list, so callers cannot tell the two apart.
    std::optional<Methods> methods;
    if (auto st = apiclient::Unmarshal(*text, methods); !st) {
      slog::Default().Error("Failed to parse user access methods from resolver cache",
                            logfields::Error(st.error()),
                            slog::String("serverID", std::string(server_id)));
      return errors::Fail(st.error());
    }
    return methods.value_or(Methods{});
  }

  errors::Status SetServer(const ctx::Context& c, std::string_view name,
                           const Server& server) override {
    // Encoding comes first, so a failure here leaves the entry already on disk untouched.
    auto text = server.MarshalJSON();
    if (!text) {
      slog::Default().Error("Failed to Marshal Server", logfields::Error(text.error()));
      return errors::Fail(text.error());
    }
    return cache_->Set(c, std::string(kServerKeyPrefix) + std::string(name), *text);
  }

  errors::Status SetUserAccessMethods(const ctx::Context& c, std::string_view server_id,
                                      const std::optional<Methods>& methods) override {
    auto text = apiclient::Marshal(methods);
    if (!text) {
      slog::Default().Error("Failed to marshal user access methods",
                            logfields::Error(text.error()));
      return errors::Fail(text.error());
    }
    return cache_->Set(c, std::string(kUserAccessMethodsKeyPrefix) + std::string(server_id), *text);
  }

 private:
  // The entry's text; a miss is returned as it is, other failures logged.
  errors::Result<std::string> Read(const ctx::Context& c, const std::string& key, const char* attr,
                                   std::string_view value) {
    auto text = cache_->Get(c, key);
    if (!text && !errors::Is(text.error(), dcache::ErrNotFound())) {
      slog::Default().Error("Failed to read from resolver cache", logfields::Error(text.error()),
                            slog::String(attr, std::string(value)));
    }
    return text;
  }

  std::unique_ptr<dcache::Cache> cache_;
};

}  // namespace

std::string ResolverCacheDir(std::string_view data_dir, std::string_view account_key) {
  // Two hex digits make a byte, so 32 characters keep 16 bytes. Hashing also turns the slashes of
  // an account key into one path component of fixed length.
  return pathutil::Join({data_dir, kResolverCacheDir, ossl::Sha256Hex(account_key).substr(0, 32)});
}

errors::Result<std::shared_ptr<ResolverCache>> NewResolverStore(
    const ctx::Context& c, std::string_view account_key, std::chrono::nanoseconds lifetime,
    std::function<dcache::TimePoint()> now) {
  // Checked first, so a process with the cache switched off needs no Data directory.
  if (std::getenv(kSkipResolveCacheEnv) != nullptr) {
    return std::shared_ptr<ResolverCache>(std::make_shared<NoopCache>());
  }
  const std::string data = appdir::FromContext(c).Data;
  // A relative directory would put the cache wherever the process runs.
  if (data.empty() || data.front() != '/') {
    return errors::Fail(errors::Errorf("resolver cache: no absolute data directory (%q)", data));
  }
  dcache::Options opts;
  opts.Path = ResolverCacheDir(data, account_key);
  // Not checked here; dcache::New refuses a lifetime such as 90 seconds.
  opts.Expires = lifetime;
  opts.Now = std::move(now);
  auto cache = dcache::New(c, opts);
  if (!cache) return errors::Fail(cache.error());
  return std::shared_ptr<ResolverCache>(std::make_shared<DefaultResolverCache>(std::move(*cache)));
}

}  // namespace localstore
