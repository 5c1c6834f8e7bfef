// The forwarding server on a Unix listener, asked by our real gRPC client:
// team information, tokens from the API through the sealed cache, the
// upstream road to a python3-grpcio peer, and the failures callers see.
#include "clienttrustforwarding/server/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "appdir/appdir.h"
#include "client/sdk/tokens.h"
#include "clienttrustforwarding/client/python_peer.h"
#include "keyring/keychain/keychain.h"
#include "keyring/keychain_keyring.h"
#include "keyring/keyring.h"
#include "localstore/dcache/dcache.h"
#include "process/process.h"
#include "rpcstatus/rpcstatus.h"
#include "testing/other_user.h"
#include "testing/temp_dir.h"
#include "testing/temp_home.h"

namespace clienttrustforwarding::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The API as the server sees it: scripted answers, recorded bodies.
class FakeAPI : public ::client::sdk::ForwardTrustClient {
 public:
  errors::Result<::client::sdk::ForwardTrustToken> ForwardTrustToken(
      const ctx::Context&, const ::client::sdk::ForwardTrustTokenBody& body) const override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a failed call counts too and uses up a token number:
    // after one failure the next token is "tok-2".
    bodies_.push_back(body);
    // A nil error means success, so passing an empty errors::Error to Fail switches failures off
    // again.
    if (!fail_.IsNil()) return errors::Fail(fail_);
    ::client::sdk::ForwardTrustToken t;
    t.BearerToken = "tok-" + std::to_string(bodies_.size());
    // The expiry is worked out when the token is issued; a later Life leaves earlier tokens as
    // they were.
    t.ExpiresAt = timestamp::Unix(timestamp::Now().Unix() + life_.count(), 0);
    return t;
  }
  void Life(std::chrono::seconds s) {
    std::lock_guard lock(mu_);
    life_ = s;
  }
  void Fail(errors::Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  std::vector<::client::sdk::ForwardTrustTokenBody> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  mutable std::mutex mu_;
  // Mutable because the overridden method is const but has to record its calls.
  mutable std::vector<::client::sdk::ForwardTrustTokenBody> bodies_;
  // Long enough for a cached token to be served again; the test with 10 s shows the other case.
  std::chrono::seconds life_{100};
  errors::Error fail_;
};

local::state::TeamState Account() {
  local::state::TeamState t;
  // The id is the first part of the cache key, so for target "web" the keys start with "t1:web".
  t.ID = "t1";
  t.Name = "acme";
  t.User = "alice";
  t.URL = "https://acme.example.com/v1";
  return t;
}

// Runs a real Server on its own thread and talks to it through a real client over a socket in
// dir_. Tests call Start first, at most once, and TearDown stops what Start began. The temporary
// home keeps the token cache out of the user's own directories.
class ServerTest : public ::testing::Test {
 protected:
  // Starts a server for target "web" on a Unix socket; the API and the
  // account as given, upstream when named.
  void Start(bool with_api, bool with_account, const std::string& upstream = "") {
    // An in-memory keychain stands behind the secret box, so sealing works without the machine's
    // own keychain.
    auto box = keyring::NewKeychainKeyring(
        "keychain",
        keyring::NewKeychainWrapper(std::make_shared<keyring::keychain::MemoryKeychain>()));
    auto base = keyring::WithKeyring(ctx::Background(), box);
    // Run reads both the keyring and the app directory from its context, so they are added before
    // the cancellable context is derived.
    base = appdir::WithContext(base, appdir::New(appdir::kAppName));
    std::tie(run_ctx_, stop_) = ctx::WithCancel(base);
    // The socket is listening before the runner thread starts, so the client below can connect
    // without waiting for Run.
    auto l = ListenUnix(socket_);
    ASSERT_TRUE(l) << l.error().Message();
    std::shared_ptr<client::Client> up;
    if (!upstream.empty()) {
      auto made = client::MakeClient(ctx::Background(), upstream);
      ASSERT_TRUE(made);
      up = std::move(*made);
    }
    server_ = MakeServer(with_api ? api_ : nullptr, std::move(*l), "web",
                         with_account ? std::optional(Account()) : std::nullopt, up);
    // run_result_ is written on this thread without a lock, so it may be read only after runner_
    // has been joined.
    runner_ = std::thread([this] { run_result_ = server_->Run(run_ctx_); });
    auto c = client::MakeClient(ctx::Background(), socket_);
    ASSERT_TRUE(c);
    client_ = std::move(*c);
  }
  void TearDown() override {
    // Not joinable when the test was skipped before Start or has joined the thread itself.
    // Otherwise stop_ has to come before join, because Run returns only once its context ends.
    if (runner_.joinable()) {
      stop_();
      runner_.join();
      server_->Close();
      EXPECT_TRUE(run_result_) << run_result_.error().Message();
    }
  }

  errors::Result<TrustForwardResponse> Ask(std::vector<std::string> via = {}) {
    TrustForwardRequest req;
    for (auto& v : via) req.add_via(v);
    return client_->ForwardTrustTokenRequest(call_, req);
  }
  fs::path CacheDir() const {
    return home_.Path() / "Library/Application Support/Vardeko" / std::string(kCacheName);
  }
  std::vector<fs::path> CacheFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code overload a missing cache directory gives an empty list instead of an
    // exception.
    for (const auto& e : fs::recursive_directory_iterator(CacheDir(), ec))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  vdktest::TempHome home_;
  vdktest::TempDir dir_;
  std::string socket_ = (dir_.Path() / "ctf.sock").string();
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  ctx::Context run_ctx_ = ctx::Background();
  ctx::CancelFunc stop_;
  std::shared_ptr<Server> server_;
  std::thread runner_;
  errors::Status run_result_;
  std::unique_ptr<client::Client> client_;
  // One 20 s limit for all calls of a test, counted from the fixture's construction.
  ctx::Context call_ = ctx::WithTimeout(ctx::Background(), 20s).first;
};

TEST_F(ServerTest, TeamInfoIsTheAccountAndPingNeedsNone) {
  ASSERT_NO_FATAL_FAILURE(Start(true, true));
  auto info = client_->TeamInfoRequest(call_);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->id(), "t1");
  EXPECT_EQ(info->name(), "acme");
  EXPECT_EQ(info->user(), "alice");
  EXPECT_EQ(info->url(), "https://acme.example.com/v1");
  EXPECT_TRUE(client_->PingRequest(call_));
}

TEST_F(ServerTest, WithoutAnAccountTeamInfoAndTokensFailWithTheSameText) {
  ASSERT_NO_FATAL_FAILURE(Start(true, false));
  EXPECT_TRUE(client_->PingRequest(call_));
  // Both requests stop at the missing account. For the token that check comes before the cache and
  // the API, which is why the API saw no request although it was there.
  for (auto err : {client_->TeamInfoRequest(call_).error(), Ask().error()}) {
    EXPECT_EQ(rpcstatus::CodeOf(err), rpcstatus::Code::kUnknown) << err.Message();
    EXPECT_NE(err.Message().find("error: no valid team info defined for client trust forwarding"),
              std::string::npos)
        << err.Message();
  }
  EXPECT_TRUE(api_->Bodies().empty());
}

TEST_F(ServerTest, TokensComeFromTheAPIOnceThenFromTheSealedCache) {
  ASSERT_NO_FATAL_FAILURE(Start(true, true));
  auto first = Ask({"b1", "b2"});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->token(), "tok-1");
  // The server fills in only the token and its expiry when the answer comes from the API.
  EXPECT_TRUE(first->url().empty());
  EXPECT_TRUE(first->has_expires_at());
  ASSERT_EQ(api_->Bodies().size(), 1u);
  EXPECT_EQ(api_->Bodies()[0].Target, "web");
  EXPECT_EQ(api_->Bodies()[0].Via, (std::vector<std::string>{"b1", "b2"}));

  auto again = Ask({"b1", "b2"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token(), "tok-1");
  // Still one API call, so the second answer came from the cache.
  EXPECT_EQ(api_->Bodies().size(), 1u);
  // Another via is another key.
  auto other = Ask();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->token(), "tok-2");

  // Entries named by the key's hash, 0600 in 0700 buckets, no token in clear.
  auto files = CacheFiles();
  // One file for each key: "t1:web:b1:b2" and "t1:web".
  ASSERT_EQ(files.size(), 2u);
  bool named = false;
  for (const fs::path& f : files) {
    // The directory order is unspecified and only one of the two files belongs to this key, so a
    // match is remembered and checked after the loop.
    named = named || f.filename() == localstore::dcache::detail::EntryName("t1:web:b1:b2");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    ASSERT_EQ(::stat(f.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << f.parent_path();
    std::ifstream in(f, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    // Both tokens start with "tok-", so one search covers either file.
    EXPECT_EQ(body.find("tok-"), std::string::npos) << f;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(TokenCacheKey("t1", "web", TrustForwardRequest()), "t1:web");
}

TEST_F(ServerTest, ATokenCloseToExpiryIsReturnedButNotServedAgain) {
  ASSERT_NO_FATAL_FAILURE(Start(true, true));
  // With 10 s to live the token is handed out once, but the next request goes back to the API and
  // gets "tok-2". That one lives 100 s, so the third request is answered from the cache and the
  // API count stays at 2.
  api_->Life(10s);
  auto first = Ask();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->token(), "tok-1");
  api_->Life(100s);
  auto second = Ask();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->token(), "tok-2");
  auto third = Ask();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->token(), "tok-2");
  EXPECT_EQ(api_->Bodies().size(), 2u);
}

TEST_F(ServerTest, FailuresEndOnlyThatRequest) {
  ASSERT_NO_FATAL_FAILURE(Start(true, true));
  api_->Fail(errors::New("401 Unauthorized: token expired"));
  auto failed = Ask();
  ASSERT_FALSE(failed);
  EXPECT_EQ(rpcstatus::CodeOf(failed.error()), rpcstatus::Code::kUnknown);
  EXPECT_NE(failed.error().Message().find("401 Unauthorized: token expired"), std::string::npos);

  // A corrupt entry where the cache reads is that request's error.
  api_->Fail(errors::Error());
  // Stores an entry for a request without via. The failed request before it wrote nothing, so
  // exactly one file is expected.
  ASSERT_TRUE(Ask());
  auto files = CacheFiles();
  ASSERT_EQ(files.size(), 1u);
  std::ofstream(files[0], std::ios::trunc) << "garbage";
  // Same key as the damaged entry, so the request has to read it; a different via would miss it.
  auto corrupt = Ask();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(rpcstatus::CodeOf(corrupt.error()), rpcstatus::Code::kUnknown);
  EXPECT_TRUE(client_->PingRequest(call_));

  // A cache that cannot be written fails the request; the token is not
  // handed out.
  fs::remove_all(CacheDir());
  // A plain file now sits where the directory was, so no entry can be created below it.
  std::ofstream(CacheDir()) << "not a directory";
  auto unwritable = Ask({"x"});
  ASSERT_FALSE(unwritable);
  // The failed call, the stored one and this one make three. The corrupt read never reached the
  // API, and the third call shows that this request got past the lookup and failed at the write.
  EXPECT_EQ(api_->Bodies().size(), 3u);
  EXPECT_TRUE(client_->PingRequest(call_));
}

TEST_F(ServerTest, ATokenRequestWithNoSourceFailsClearly) {
  // The account is present, so the error can only be about the missing source.
  ASSERT_NO_FATAL_FAILURE(Start(false, true));
  auto got = Ask();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find(ErrNoTokenSource().Message()), std::string::npos)
      << got.error().Message();
}

TEST_F(ServerTest, UpstreamGetsTheRequestWithThisTargetAppendedAndNothingIsCached) {
  if (!client::PythonPeer::Available()) GTEST_SKIP() << "no python3-grpcio";
  const fs::path up = dir_.Path() / "up.sock";
  client::PythonPeer peer(up, {{"token", "from-above"}, {"expires_at", 4102444800}});
  // The API client and the account are supplied on purpose: the upstream must win even when both
  // are available.
  ASSERT_NO_FATAL_FAILURE(Start(true, true, up.string()));
  auto got = Ask({"x"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->token(), "from-above");
  EXPECT_TRUE(api_->Bodies().empty());
  EXPECT_TRUE(CacheFiles().empty());
  // via "x" then "web": field 1, twice.
  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // 0a 01 78 is field 1, length 1, "x"; 0a 03 77 65 62 is field 1, length 3, "web". The caller's
  // hop comes first and the server's own target last.
  EXPECT_EQ(calls[0], "RequestTrustForwardToken 0a01780a03776562");
}

TEST_F(ServerTest, RunEndsWithItsContextAndTheSocketIsTheOwnersOnly) {
  ASSERT_NO_FATAL_FAILURE(Start(true, true));
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The test stops and joins by itself, so TearDown finds nothing joinable and leaves the server
  // alone.
  stop_();
  runner_.join();
  EXPECT_TRUE(run_result_);
  server_->Close();
  auto late = client::MakeClient(ctx::Background(), socket_);
  // Making a client needs no live server; only the ping shows that nobody serves the socket any
  // more.
  ASSERT_TRUE(late);
  auto [short_c, cancel] = ctx::WithTimeout(ctx::Background(), 3s);
  EXPECT_FALSE((*late)->PingRequest(short_c));
  cancel();
}

}  // namespace
}  // namespace clienttrustforwarding::server

namespace clienttrustforwarding::server {
namespace {

// How many bytes the server sends a client that connects (as the other
// user, or as ourselves) after the HTTP/2 preface: its SETTINGS frame, or
// nothing when it hangs up.
size_t BytesServedTo(const std::string& socket, bool other_user) {
  process::Command cmd;
  cmd.name = "/usr/bin/python3";
  // A server may hang up before or after the preface is sent, so a broken pipe, a reset and a
  // plain end of stream all print 0. A timeout is not caught: a server that keeps the connection
  // open in silence makes the script fail instead of looking like a hang-up.
  cmd.args = {"-c",
              "import socket,sys\n"
              "s=socket.socket(socket.AF_UNIX)\n"
              "s.connect(sys.argv[1])\n"
              "s.settimeout(10)\n"
              "try:\n"
              "  s.sendall(b'PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n')\n"
              "  d=s.recv(100)\n"
              "except (BrokenPipeError, ConnectionResetError):\n"
              "  d=b''\n"
              "print(len(d))\n",
              socket};
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  if (other_user) {
    auto as_other = vdktest::AsOtherUser(std::move(cmd));
    // The failure is recorded before 0 is returned, since 0 is also the count expected for the
    // other user and would otherwise pass unnoticed.
    EXPECT_TRUE(as_other) << as_other.error().Message();
    if (!as_other) return 0;
    cmd = std::move(*as_other);
  }
  auto out = process::Run(ctx::WithTimeout(ctx::Background(), 30s).first, cmd);
  EXPECT_TRUE(out) << out.error().Message();
  // The script prints one number; std::stoul stops at the newline after it.
  return out ? std::stoul(out->out) : 0;
}

TEST_F(ServerTest, AnotherUserConnectingToALocalSocketIsNotServed) {
  if (std::string why = vdktest::CannotRunAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs python3";
  // Lets the other user pass through the directory; without it the connection would fail on the
  // path and never reach the server's own check.
  fs::permissions(dir_.Path(), fs::perms::others_exec, fs::perm_options::add);
  ASSERT_NO_FATAL_FAILURE(Start(true, true));
  // Open to all by its mode: only the peer's credentials keep the other out.
  fs::permissions(socket_, fs::perms::all);
  EXPECT_EQ(BytesServedTo(socket_, /*other_user=*/true), 0u);
  // The same script run as the server's user must receive bytes, which shows that the 0 above
  // comes from the refusal and not from a script that cannot connect.
  EXPECT_GT(BytesServedTo(socket_, /*other_user=*/false), 0u);
  // Turning one connection away must leave the server working for its own user.
  EXPECT_TRUE(client_->PingRequest(call_));
}

}  // namespace
}  // namespace clienttrustforwarding::server
