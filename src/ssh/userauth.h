// User authentication (RFC 4252, RFC 4256) over an established Transport,
// client and server side. The client proves who it is with the methods its
// configuration offers ("none", "publickey" through any Signer, certificates
// and agent keys included, "keyboard-interactive", "password"), following
// the server's list of methods that can continue and partial success. The
// server side asks callbacks of its caller to decide each attempt.
//
// Both run on the thread that owns the transport's reads, before the
// connection protocol starts; callbacks are called from that thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/keys.h"
#include "ssh/signer.h"
#include "ssh/transport.h"

namespace ssh {

// Method names.
inline constexpr char kAuthNone[] = "none";
inline constexpr char kAuthPassword[] = "password";
inline constexpr char kAuthPublicKey[] = "publickey";
inline constexpr char kAuthKeyboardInteractive[] = "keyboard-interactive";

// Service names.
inline constexpr char kServiceUserauth[] = "ssh-userauth";
inline constexpr char kServiceConnection[] = "ssh-connection";

// User authentication message numbers.
enum UserauthMsg : uint8_t {
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  // 60 is PK_OK in a publickey exchange, PASSWD_CHANGEREQ in a password
  // exchange and INFO_REQUEST in a keyboard-interactive one.
  kMsgUserauthPKOK = 60,
  kMsgUserauthPasswdChangeReq = 60,
  kMsgUserauthInfoRequest = 60,
  kMsgUserauthInfoResponse = 61,
};

// The disconnect reason when a client ran out of attempts (RFC 4253 11.1).
inline constexpr uint32_t kDisconnectNoMoreAuthMethods = 14;

// Attempts one side makes or takes before giving up: keeps a peer from
// looping forever.
inline constexpr int kMaxAuthAttempts = 64;
// Prompts one keyboard-interactive round may carry.
inline constexpr size_t kMaxKeyboardInteractivePrompts = 64;
// Rounds of one keyboard-interactive exchange.
inline constexpr int kMaxKeyboardInteractiveRounds = 32;

// The server refused every method the client could offer. Its error names
// the methods the server would still take.
const errors::Error& ErrAuthFailed();  // "ssh: unable to authenticate"

// One keyboard-interactive prompt: its text and whether the answer may be
// shown while typed.
struct Prompt {
  std::string Text;
  bool Echo = false;
};
// One round of keyboard-interactive questions: answers one per prompt, in
// order. A round may carry no prompts (then answer with none). A failure
// ends the authentication with that error.
using KeyboardInteractiveFunc = std::function<errors::Result<std::vector<std::string>>(
    const std::string& name, const std::string& instruction, const std::vector<Prompt>& prompts)>;

// One authentication method in a caller's order of preference.
struct AuthMethod {
  // kAuthPublicKey, kAuthKeyboardInteractive or kAuthPassword.
  std::string Name;
  // publickey: the keys offered, in order.
  std::vector<std::shared_ptr<Signer>> Signers;
  // password: asked each time this entry is tried.
  std::function<errors::Result<std::string>()> Password;
  // keyboard-interactive: answers the rounds of this entry's attempt.
  KeyboardInteractiveFunc KeyboardInteractive;
};

struct ClientAuthConfig {
  std::string User;
  // When not empty, the methods tried, in this order: each entry once (a
  // publickey entry offers each of its signers in turn) while the server
  // lists its method; an entry repeated is tried again. Signers, Password
  // and KeyboardInteractive below are then not used.
  std::vector<AuthMethod> Methods;
  // Keys offered with "publickey", in order. Certificates are offered with
  // their certificate algorithms. An RSA key signs with the strongest
  // rsa-sha2 the server names in "server-sig-algs" (rsa-sha2-512 when it
  // names none).
  std::vector<std::shared_ptr<Signer>> Signers;
  // The password for "password", asked once when the server allows the
  // method; empty function: the method is not offered. A failure ends the
  // authentication with that error.
  std::function<errors::Result<std::string>()> Password;
  // Answers "keyboard-interactive" rounds; empty: the method is not offered.
  KeyboardInteractiveFunc KeyboardInteractive;
  // Sees each banner the server sends (message, language tag). May be empty.
  std::function<void(const std::string& message, const std::string& language)> Banner;
};

// What the client learnt while authenticating.
struct ClientAuthResult {
  // The method that completed the authentication.
  std::string Method;
  // Every method that succeeded, partial successes first.
  std::vector<std::string> Methods;
};

// Requests the "ssh-userauth" service and authenticates for
// "ssh-connection". After "none", the configuration's Methods are tried in
// their order, or else publickey, keyboard-interactive and password, each
// only while the server lists it.
// Fails with ErrAuthFailed (wrapping nothing; the message names what the
// server would still take) when every method offered was refused, with the
// error of a callback, with the transport's error, or with ErrProtocol when
// the server sends something out of place.
errors::Result<ClientAuthResult> Authenticate(const ctx::Context& c, Transport& t,
                                              const ClientAuthConfig& config);

// What a server callback decides about one attempt.
enum class AuthDecision {
  kFailure,
  // Accepted, and more methods are needed (partial success): the method is
  // removed from the ones offered.
  kPartial,
  kSuccess,
};

// Asks the client one round of keyboard-interactive questions and returns
// its answers (as many as prompts). Fails when the client breaks off or the
// transport fails.
using ChallengeFunc = std::function<errors::Result<std::vector<std::string>>(
    const std::string& name, const std::string& instruction, const std::vector<Prompt>& prompts)>;

struct ServerAuthConfig {
  // Sent to the client before the first answer. "" sends none.
  std::string Banner;
  // Decide attempts of their method; a method whose callback is empty is not
  // offered. "none" is offered only when NoneCallback is set.
  std::function<AuthDecision(const std::string& user)> NoneCallback;
  std::function<AuthDecision(const std::string& user, const std::string& password)>
      PasswordCallback;
  // Called for a key whose signature verified (and, for a query without a
  // signature, to decide whether the client may go on to sign). key may be
  // a certificate: checking it (CheckCertificate) is the callback's task.
  std::function<AuthDecision(const std::string& user, const PublicKey& key)> PublicKeyCallback;
  std::function<AuthDecision(const std::string& user, const std::string& submethods,
                             const ChallengeFunc& challenge)>
      KeyboardInteractiveCallback;
  // Whether SHA-1 signatures ("ssh-rsa", "ssh-dss") are taken.
  bool AllowSHA1Signatures = false;
};

// Who the client proved to be.
struct ServerAuthResult {
  std::string User;
  // The method that completed the authentication, and every one that
  // succeeded, partial successes first.
  std::string Method;
  std::vector<std::string> Methods;
  // The keys accepted with "publickey", in order.
  std::vector<PublicKey> Keys;
};

// Waits for the client's "ssh-userauth" service request and runs the
// authentication until a callback decides success for "ssh-connection".
// Fails after kMaxAuthAttempts refused attempts, with the transport's
// error, or with ErrProtocol when the client sends something out of place
// (the transport is then closed with a disconnect).
errors::Result<ServerAuthResult> ServeAuthentication(const ctx::Context& c, Transport& t,
                                                     const ServerAuthConfig& config);

}  // namespace ssh
