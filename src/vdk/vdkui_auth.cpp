// The session's two borrowed identities: a service login through the local
// server agent, and a token forwarded from the user's own computer, kept
// briefly (sealed) in a disk cache so that a burst of commands on a remote
// host does not ask the forwarding peer for every one.

#include <chrono>
#include <utility>

#include "client/sdk/client.h"
#include "clienttrustforwarding/client/client.h"
#include "clienttrustforwarding/tokencache/tokencache.h"
#include "keyring/keyring.h"
#include "logfields/logfields.h"
#include "management/management.h"
#include "slog/slog.h"
#include "svcrpc/svcrpc.h"
#include "vdk/app.h"
#include "vdk/vdkui.h"

namespace vdk {

namespace ctf = clienttrustforwarding::client;

const errors::Error& ErrMissingTrustForwardingKey() {
  static const errors::Error e = errors::New(
      "missing key in keyring to decrypt token - you will either need to fix your keyring or "
      "re-establish your trust forwarding - enable debug messages for more details");
  return e;
}

errors::Result<std::pair<std::shared_ptr<client::sdk::CompositeClient>, std::string>>
vdkui::ServiceClient() {
  std::shared_ptr<svcrpc::Client> conn =
      svcrpc::NewClient(hooks.management_dir, management::kSocketName);
  auto mc = management::NewManagementClient(conn);

  // Held until return, so logins queue up. The timeout starts only after the lock is gained, so
  // waiting for another login does not use up this one's time.
  std::lock_guard lock(serviceClientMtx_);
  auto [c, cancel] = ctx::WithTimeout(context_, hooks.service_login_timeout);
  auto resp = mc->StartServiceLogin(c);
  cancel();
  // The answer is in: the agent needs the connection no longer, and a
  // login per team client would otherwise leave one open each.
  (void)conn->Close();
  // Looked at only after the close, so a failed login gives up its connection too.
  if (!resp) return errors::Fail(resp.error());

  // The timed context c is cancelled by now, so the options are read under the session's own
  // context.
  auto opts = ClientOptions(context_);
  if (!opts) return errors::Fail(opts.error());
  // The token is fixed for this client's life; a later call gets a new one through a login of its
  // own.
  auto client =
      client::sdk::New(client::sdk::NewStaticTokenSource(resp->token()), resp->url(), *opts);
  if (!client) return errors::Fail(errors::Errorf("creating client: %w", client.error()));
  return std::make_pair(std::move(*client), resp->team());
}

errors::Result<vdkui::ForwardedToken> vdkui::ctfToken(const ctx::Context& c,
                                                      std::string_view path) {
  auto account = CurrentAccount();
  if (!account) return errors::Fail(account.error());
  // The reference stays good for the whole function because account holds the shared record.
  const local::state::TeamState& a = **account;

  // One deadline covers the cache read, reaching the peer, the request and the cache write, so
  // time spent on one step leaves less for the next.
  auto [exchange, cancel] = ctx::WithTimeout(c, hooks.ctf_timeout);
  // The guard calls cancel on every way out, including the early failure returns below.
  struct Cancel {
    ctx::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};

  auto cached = ctfCacheRead(exchange, a);
  // There are two layers here: a failed Result ends the call, while a good Result holding an empty
  // optional is a plain miss and leads on to the peer.
  if (!cached) return errors::Fail(cached.error());
  client_trust_forwarding::TrustForwardResponse resp;
  if (*cached) {
    resp = std::move(**cached);
  } else {
    auto client = ctf::MakeClient(exchange, path);
    if (!client) return errors::Fail(client.error());
    auto got = (*client)->ForwardTrustTokenRequest(exchange, {});
    if (!got) return errors::Fail(got.error());
    // This must come before the move below, which empties the answer. A failed write fails the
    // whole call, even though a token has been received.
    if (auto st = ctfCacheWrite(exchange, a, *got); !st) return errors::Fail(st.error());
    resp = std::move(*got);
  }
  return ForwardedToken{resp.token(), a.URL, a.Name};
}

errors::Result<localstore::dcache::Cache*> vdkui::ctfCache(const ctx::Context& c) {
  // Held while the cache is opened, so that tasks arriving together open it once and share it.
  std::lock_guard lock(ctfCacheMtx_);
  if (!ctfCache_) {
    localstore::dcache::Options opts{
        .Path = DataDir() + "/" + std::string(kCTFCacheName),
        .Expires = kCTFCacheExpires,
        .Now = {},
    };
    auto cache = localstore::dcache::New(c, opts);
    if (!cache) return errors::Fail(cache.error());
    ctfCache_ = std::move(*cache);
  }
  // The pointer is used after the lock is gone; that works because the session owns the cache and
  // this function does not replace it once it is set.
  return ctfCache_.get();
}

errors::Result<std::optional<client_trust_forwarding::TrustForwardResponse>> vdkui::ctfCacheRead(
    const ctx::Context& c, const local::state::TeamState& account) {
  auto cache = ctfCache(c);
  if (!cache) return errors::Fail(cache.error());
  auto got = clienttrustforwarding::tokencache::Read(
      c, **cache, account.ID, [&c](const errors::Error& err, std::string_view stored) {
        slog::Default().Debug("could not decrypt trust forwarding", logfields::Error(err),
                              slog::String("trustForwardingBytes", std::string(stored)));
        keyring::DebugLogKeyring(c);
      });
  // Only a missing key is swapped for the error that tells the user what to do. Other failures, a
  // hit and a miss all pass through the last return unchanged.
  if (!got && errors::Is(got.error(), keyring::ErrMissingSymmetricKey())) {
    slog::Default().Debug(
        "a key was used to encrypt your trust forwarding - this key is now missing (or you've "
        "changed configurations)");
    return errors::Fail(ErrMissingTrustForwardingKey());
  }
  return got;
}

errors::Status vdkui::ctfCacheWrite(const ctx::Context& c, const local::state::TeamState& account,
                                    const client_trust_forwarding::TrustForwardResponse& resp) {
  auto cache = ctfCache(c);
  if (!cache) return errors::Fail(cache.error());
  // The account's ID is the key ctfCacheRead looks up, so the two must change together; it also
  // keeps one account's token from being served for another.
  return clienttrustforwarding::tokencache::Write(c, **cache, account.ID, resp);
}

}  // namespace vdk
