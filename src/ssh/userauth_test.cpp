// User authentication between our own client and server over a socket pair:
// each method, partial success, banners, and forged or refused proofs.
#include "ssh/userauth.h"

#include <gtest/gtest.h>

#include <future>

#include "ssh/transport_test_util.h"

namespace ssh {
namespace {

using vdktest_ssh::HostKeys;
using vdktest_ssh::SocketPair;

// Runs our client and server authentication against each other in one process, over complete
// transports on a socket pair. The helper Authenticate serves in an async task, drives the client
// on the calling thread and returns both outcomes together, so a test can compare what the two
// sides believe. Tests vary the client's configuration and the server's callbacks, which stand for
// its policy. What those callbacks record is read only after the helper has waited for the server
// task. Both results start as errors, so a side that never ran cannot pass for a success.
struct Both {
  errors::Result<ClientAuthResult> client = errors::Fail(errors::New("unset"));
  errors::Result<ServerAuthResult> server = errors::Fail(errors::New("unset"));
};

// Connects a client and a server and runs authentication on both sides.
Both Authenticate(const ClientAuthConfig& cc, const ServerAuthConfig& sc,
                  std::vector<std::string> server_sig_algs = {}) {
  auto [a, b] = SocketPair();
  Both run;
  // Both sides share this deadline, so if one stops answering, neither waits forever.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));
  // launch::async is needed: a deferred task would start only at get(), while the client's
  // handshake below already needs a peer. Everything but the stream is captured by reference,
  // which holds because get() is called before this function returns.
  auto server = std::async(std::launch::async, [&, b = b]() -> errors::Result<ServerAuthResult> {
    ServerConfig cfg;
    cfg.HostKeys = HostKeys();
    cfg.ServerSigAlgs = server_sig_algs;
    auto t = Transport::NewServer(c, b, cfg);
    if (!t) return errors::Fail(t.error());
    auto r = ServeAuthentication(c, **t, sc);
    // Waits for the client to hang up, so that it reads every answer.
    while ((*t)->ReadPacket(c)) {
    }
    return r;
  });
  ClientConfig cfg;
  cfg.HostKeyCallback = [](const PublicKey&) { return errors::Status(); };
  auto t = Transport::NewClient(c, a, cfg);
  if (t) {
    // The ssh:: prefix selects the library's client function instead of this helper of the same
    // name. Closing the transport afterwards is what ends the server's read loop, so it has to
    // come before server.get().
    run.client = ssh::Authenticate(c, **t, cc);
    (*t)->Close();
  } else {
    run.client = errors::Fail(t.error());
    // With no transport to close, the raw stream is closed instead, so that the server's handshake
    // ends and its task can finish.
    a->Close();
  }
  run.server = server.get();
  return run;
}

// "ED25519", "EC" (P-256) or "RSA" (2048 bits).
std::shared_ptr<Signer> NewKey(std::string_view type) {
  // The function takes variable arguments and reads the RSA size as a size_t, so a plain int would
  // have the wrong type. Any type other than "RSA" and "EC" gives an ED25519 key.
  EVP_PKEY* k = type == "RSA"  ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                : type == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                               : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  auto s = NewSignerFromKey(k);
  // This gives up only the caller's reference; the signer is used after it and relies on its own
  // hold on the key.
  EVP_PKEY_free(k);
  return s ? *s : nullptr;
}

ClientAuthConfig Client(std::string user, std::vector<std::shared_ptr<Signer>> signers,
                        std::string password = "") {
  ClientAuthConfig c;
  c.User = std::move(user);
  c.Signers = std::move(signers);
  // An empty password leaves the function unset, so the client does not offer the method at all,
  // rather than sending an empty string.
  if (!password.empty()) c.Password = [password] { return errors::Result<std::string>(password); };
  return c;
}

// Presents one key and signs with another.
class ForgingSigner : public Signer {
 public:
  ForgingSigner(std::shared_ptr<Signer> shown, std::shared_ptr<Signer> signs)
      : shown_(std::move(shown)), signs_(std::move(signs)) {}
  const PublicKey& Public() const override { return shown_->Public(); }
  errors::Result<Signature> Sign(const ctx::Context& c, ByteView data,
                                 std::string_view algorithm) override {
    // The result is a genuine signature over the right data, but by a key other than the one
    // Public() shows, so it can only be caught by verifying it against the shown key.
    return signs_->Sign(c, data, algorithm);
  }

 private:
  std::shared_ptr<Signer> shown_, signs_;
};

TEST(Userauth, EachMethodAuthenticates) {
  auto ed = NewKey("ED25519");
  auto rsa = NewKey("RSA");
  auto stranger = NewKey("ED25519");
  struct Case {
    const char* name;
    ClientAuthConfig client;
    std::string want_method;
    std::vector<PublicKey> want_keys;
  };
  ClientAuthConfig password = Client("alice", {}, "s3cret");
  ClientAuthConfig wrong_then_kbd = password;
  // The copied password function is replaced by a wrong one, so only keyboard-interactive can
  // complete this login.
  wrong_then_kbd.Password = [] { return std::string("wrong"); };
  wrong_then_kbd.KeyboardInteractive = [](const std::string&, const std::string&,
                                          const std::vector<Prompt>& prompts) {
    std::vector<std::string> answers;
    // The echo flag decides the answer: "User: " is echoed and gets "alice", "Password: " is not
    // and gets "s3cret". A round without prompts yields an empty list.
    for (const auto& p : prompts) answers.push_back(p.Echo ? "alice" : "s3cret");
    return errors::Result<std::vector<std::string>>(answers);
  };
  Case cases[] = {
      {"password", password, kAuthPassword, {}},
      {"keyboard-interactive before a wrong password",
       wrong_then_kbd,
       kAuthKeyboardInteractive,
       {}},
      {"ed25519", Client("alice", {ed}), kAuthPublicKey, {ed->Public()}},
      {"rsa after a refused key",
       Client("alice", {stranger, rsa}),
       kAuthPublicKey,
       {rsa->Public()}},
  };
  ServerAuthConfig server;
  server.PasswordCallback = [](const std::string& user, const std::string& pw) {
    return user == "alice" && pw == "s3cret" ? AuthDecision::kSuccess : AuthDecision::kFailure;
  };
  // The stranger's key falls through to failure, which forces the client in the last case on to
  // its RSA key.
  server.PublicKeyCallback = [&](const std::string&, const PublicKey& k) {
    return k == ed->Public() || k == rsa->Public() ? AuthDecision::kSuccess
                                                   : AuthDecision::kFailure;
  };
  std::vector<std::vector<Prompt>> asked;
  server.KeyboardInteractiveCallback = [&](const std::string& user, const std::string&,
                                           const ChallengeFunc& challenge) {
    // Indexing the answers relies on the challenge returning as many as there were prompts, two
    // here, and on the failure check coming first. The expected pair is "alice" and "s3cret".
    auto first = challenge("login", "who are you", {{"User: ", true}, {"Password: ", false}});
    if (!first || (*first)[0] != user || (*first)[1] != "s3cret") return AuthDecision::kFailure;
    // A round without prompts is legal and must be answered with none.
    auto second = challenge("", "welcome", {});
    return second && second->empty() ? AuthDecision::kSuccess : AuthDecision::kFailure;
  };
  // The server's configuration is the same for all cases, so the client's configuration alone
  // determines which method completes.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Both run = Authenticate(tc.client, server);
    ASSERT_TRUE(run.client) << run.client.error().Message();
    ASSERT_TRUE(run.server) << run.server.error().Message();
    EXPECT_EQ(run.client->Method, tc.want_method);
    EXPECT_EQ(run.server->Method, tc.want_method);
    EXPECT_EQ(run.server->User, "alice");
    // Password and keyboard-interactive logins must leave this list empty, and in the last case it
    // holds only the RSA key: a refused key is not recorded.
    EXPECT_EQ(run.server->Keys, tc.want_keys);
  }
}

TEST(Userauth, PartialSuccessLeadsToTheNextMethodAndBannersArrive) {
  auto key = NewKey("EC");
  ServerAuthConfig server;
  server.Banner = "authorised use only\r\n";
  // Every key is accepted but never enough. Partial success takes publickey off the list, so the
  // client has to finish with the password.
  server.PublicKeyCallback = [](const std::string&, const PublicKey&) {
    return AuthDecision::kPartial;
  };
  server.PasswordCallback = [](const std::string&, const std::string& pw) {
    return pw == "pw" ? AuthDecision::kSuccess : AuthDecision::kFailure;
  };
  std::vector<std::string> banners;
  ClientAuthConfig client = Client("bob", {key}, "pw");
  client.Banner = [&](const std::string& m, const std::string&) { banners.push_back(m); };
  Both run = Authenticate(client, server);
  ASSERT_TRUE(run.client) << run.client.error().Message();
  ASSERT_TRUE(run.server) << run.server.error().Message();
  // Both sides must record the same history in the same order, with the partial success first.
  EXPECT_EQ(run.client->Methods, (std::vector<std::string>{kAuthPublicKey, kAuthPassword}));
  EXPECT_EQ(run.server->Methods, (std::vector<std::string>{kAuthPublicKey, kAuthPassword}));
  // Comparing the whole list also fails if the banner arrives twice, and the line ending must come
  // through unchanged.
  EXPECT_EQ(banners, std::vector<std::string>{"authorised use only\r\n"});
}

TEST(Userauth, TheCallersMethodsAreTriedInTheCallersOrder) {
  auto refused = NewKey("ED25519");
  auto accepted = NewKey("EC");
  std::vector<std::string> seen;  // what the server was offered, in order
  ServerAuthConfig server;
  // The password is recorded along with the method, so the final list shows which call of the
  // client's function each attempt used.
  server.PasswordCallback = [&](const std::string&, const std::string& pw) {
    seen.push_back("password " + pw);
    return AuthDecision::kFailure;
  };
  server.PublicKeyCallback = [&](const std::string&, const PublicKey& k) {
    seen.push_back(k == accepted->Public() ? "publickey accepted" : "publickey refused");
    return k == accepted->Public() ? AuthDecision::kSuccess : AuthDecision::kFailure;
  };
  int asked = 0;
  // The counter makes each answer different: the first entry sends "try1", the second "try2". A
  // client that reused its first answer would send "try1" twice.
  auto password = [&] { return errors::Result<std::string>("try" + std::to_string(++asked)); };
  ClientAuthConfig client;
  client.User = "bob";
  // The same method twice is tried twice; keyboard-interactive, which the
  // server does not offer, is passed over.
  client.Methods = {{kAuthPassword, {}, password, nullptr},
                    {kAuthKeyboardInteractive,
                     {},
                     nullptr,
                     [](auto&&...) { return errors::Result<std::vector<std::string>>(); }},
                    {kAuthPassword, {}, password, nullptr},
                    {kAuthPublicKey, {refused, accepted}, nullptr, nullptr}};
  Both run = Authenticate(client, server);
  ASSERT_TRUE(run.client) << run.client.error().Message();
  EXPECT_EQ(run.client->Method, kAuthPublicKey);
  // A key is asked about first, then signed with: the accepted one twice.
  EXPECT_EQ(seen, (std::vector<std::string>{"password try1", "password try2", "publickey refused",
                                            "publickey accepted", "publickey accepted"}));
}

TEST(Userauth, RefusedAndForgedProofsFail) {
  auto known = NewKey("ED25519");
  auto other = NewKey("ED25519");
  ServerAuthConfig server;
  // The policy looks only at the key, so it approves the forged proof's key; refusing that login
  // is left to the signature check.
  server.PublicKeyCallback = [&](const std::string&, const PublicKey& k) {
    return k == known->Public() ? AuthDecision::kSuccess : AuthDecision::kFailure;
  };
  server.PasswordCallback = [](const std::string&, const std::string&) {
    return AuthDecision::kFailure;
  };
  // The server's query answer takes the shown key; its signature check must
  // not.
  auto forged = std::make_shared<ForgingSigner>(known, other);
  Both run = Authenticate(Client("eve", {forged}, "guess"), server);
  ASSERT_FALSE(run.client);
  EXPECT_TRUE(errors::Is(run.client.error(), ErrAuthFailed())) << run.client.error().Message();
  // The forged key and then the wrong password are both refused. The message still names both
  // methods, because a refusal, unlike partial success, takes nothing off the server's list.
  EXPECT_NE(run.client.error().Message().find("publickey,password"), std::string::npos)
      << run.client.error().Message();
  // The server must not report a user either, since no attempt succeeded before the client hung
  // up.
  EXPECT_FALSE(run.server);

  // A callback's failure ends the client's attempt with that error.
  auto gone = errors::New("no terminal");
  ClientAuthConfig failing = Client("eve", {});
  // The server offers password, so the client gets as far as calling this function, and its error
  // must come back in place of ErrAuthFailed.
  failing.Password = [&] { return errors::Result<std::string>(errors::Fail(gone)); };
  run = Authenticate(failing, server);
  ASSERT_FALSE(run.client);
  EXPECT_TRUE(errors::Is(run.client.error(), gone));
}

// A server whose server-sig-algs names "ssh-rsa" but no rsa-sha2 name
// still gets an rsa-sha2 signature: SHA-1 is never chosen for the client.
TEST(Userauth, RSAKeyNeverSignsWithSHA1ForAServerListingOnlySSHRSA) {
  auto rsa = NewKey("RSA");
  ServerAuthConfig server;
  server.PublicKeyCallback = [&](const std::string&, const PublicKey& k) {
    return k == rsa->Public() ? AuthDecision::kSuccess : AuthDecision::kFailure;
  };
  // AllowSHA1Signatures keeps its default of false, so an "ssh-rsa" signature would be refused.
  // The login can therefore succeed only if the client chose an rsa-sha2 algorithm despite the
  // list it was given.
  Both run = Authenticate(Client("alice", {rsa}), server, {kKeyRSA, kKeyEd25519});
  ASSERT_TRUE(run.client) << run.client.error().Message();
  // The key is recorded as accepted, so it was the RSA key that completed the login and not some
  // other method.
  EXPECT_EQ(run.server->Keys, std::vector<PublicKey>{rsa->Public()});
}

}  // namespace
}  // namespace ssh
