/*
 * Runs SSH user authentication over a Transport, for either end. The client asks for the service,
 * sends a "none" request to learn the server's methods, then offers keys, keyboard-interactive and
 * password, or the caller's own list in its order; each answer becomes an Outcome, from which
 * Record takes the methods allowed next. The server reads one request at a time, has Attempt turn
 * it into a decision through the configured callbacks, and answers with success or with the
 * methods still open. Both ends keep their state across attempts, so that partial successes add
 * up.
 */
#include "ssh/userauth.h"

#include <algorithm>

#include "text/text.h"

namespace ssh {

// Returned wrapped with the detail of the failure, so it is to be matched with errors::Is and not
// by its text.
VDK_DEFINE_SENTINEL(ErrAuthFailed, "ssh: unable to authenticate")

namespace {

// Wraps ErrProtocol, by which ServerAuth::Run recognises errors that call for a protocol
// disconnect.
errors::Error Protocol(const std::string& what) {
  return errors::Errorf("%w: %s", ErrProtocol(), what);
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// For error messages: {"publickey", "password"} gives "publickey,password", and an empty list
// gives an empty string.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The start every request shares.
Writer Request(const std::string& user, std::string_view method) {
  Writer w(kMsgUserauthRequest);
  w.String(user).String(kServiceConnection).String(method);
  return w;
}

// The server's answer to one attempt when it is SUCCESS or FAILURE.
struct Outcome {
  bool success = false;
  // The method was accepted but the server wants another one as well; success stays false.
  bool partial = false;
  // Filled from a FAILURE only. It replaces what the client knew of the allowed methods.
  std::vector<std::string> can_continue;
};

// SUCCESS must be the type byte alone; FAILURE carries a name list and the partial flag. Trailing
// bytes fail in both. A FAILURE with "password" and true gives can_continue = {"password"} and
// partial = true: go on, with a password. Any other message type is a protocol error.
errors::Result<Outcome> ParseOutcome(const Bytes& p) {
  Reader r(p);
  auto type = r.Byte();
  if (!type) return errors::Fail(type.error());
  if (*type == kMsgUserauthSuccess) {
    if (auto f = r.Finish("userauth success"); !f) return errors::Fail(f.error());
    Outcome o;
    o.success = true;
    return o;
  }
  if (*type != kMsgUserauthFailure)
    return errors::Fail(
        Protocol(text::Sprintf("unexpected message %d during authentication", *type)));
  Outcome o;
  auto names = r.NameList();
  if (!names) return errors::Fail(names.error());
  auto partial = r.Bool();
  if (!partial) return errors::Fail(partial.error());
  if (auto f = r.Finish("userauth failure"); !f) return errors::Fail(f.error());
  o.can_continue = std::move(*names);
  o.partial = *partial;
  return o;
}

// The client's side of one authentication. Run picks the methods, and the functions named after a
// method hold its exchange and return an Outcome. An error from any of them ends the whole
// authentication, while a FAILURE from the server only leads to the next method.
class ClientAuth {
 public:
  ClientAuth(const ctx::Context& c, Transport& t, const ClientAuthConfig& cfg)
      : c_(c), t_(t), cfg_(cfg) {}

  errors::Result<ClientAuthResult> Run() {
    if (auto s = t_.WritePacket(c_, Writer(kMsgServiceRequest).String(kServiceUserauth).Data()); !s)
      return errors::Fail(s.error());
    // Reads from the transport directly, so a banner that comes before the service is accepted is
    // an error here; banners are handled from the "none" request on.
    auto accept = t_.ReadPacket(c_);
    if (!accept) return errors::Fail(accept.error());
    Reader r(*accept);
    auto type = r.Byte();
    auto name = r.Text();
    if (!type || *type != kMsgServiceAccept || !name || *name != kServiceUserauth)
      return errors::Fail(Protocol("the server did not accept the user authentication service"));

    // "none" learns which methods the server takes (and succeeds on servers
    // that need no authentication).
    auto none = Answer(Request(cfg_.User, kAuthNone).Data());
    if (!none) return errors::Fail(none.error());
    if (auto done = Record(kAuthNone, *none)) return *done;
    if (!cfg_.Methods.empty()) return RunInOrder();

    // Index of the next signer to offer. It only grows, so a signer is offered at most once, even
    // after a partial success.
    size_t next_key = 0;
    bool kbd_tried = false, password_tried = false;
    for (int attempt = 0; attempt < kMaxAuthAttempts; ++attempt) {
      errors::Result<Outcome> o;
      std::string method;
      // The order is fixed: all keys first, then keyboard-interactive, then password. The allowed
      // list is looked at anew on each turn, since every FAILURE may change it. With two signers
      // and a server that keeps listing all three methods, turns 0 and 1 offer the keys, turn 2
      // keyboard-interactive and turn 3 the password.
      if (Contains(allowed_, kAuthPublicKey) && next_key < cfg_.Signers.size()) {
        method = kAuthPublicKey;
        o = PublicKey(*cfg_.Signers[next_key++]);
      } else if (Contains(allowed_, kAuthKeyboardInteractive) && cfg_.KeyboardInteractive &&
                 !kbd_tried) {
        method = kAuthKeyboardInteractive;
        kbd_tried = true;
        o = KeyboardInteractive(cfg_.KeyboardInteractive);
      } else if (Contains(allowed_, kAuthPassword) && cfg_.Password && !password_tried) {
        method = kAuthPassword;
        password_tried = true;
        o = Password(cfg_.Password);
      } else {
        break;
      }
      if (!o) return errors::Fail(o.error());
      // After a partial success the server may ask for an interactive method again as its next
      // step, so both may be tried once more.
      if (o->partial) kbd_tried = password_tried = false;
      if (auto done = Record(method, *o)) return *done;
    }
    return errors::Fail(errors::Errorf("%w: no more methods to try (the server allows %q)",
                                       ErrAuthFailed(), Join(allowed_)));
  }

 private:
  // The caller's methods in the caller's order, each entry once (a
  // publickey entry offers each of its signers), while the server lists it.
  errors::Result<ClientAuthResult> RunInOrder() {
    int attempts = 0;
    // Counts an exchange and records its outcome. The argument is evaluated before the body, so
    // the exchange has already run when the count goes up. The result has three states: an error,
    // an empty optional to go on, or the final result.
    auto attempt =
        [&](const std::string& method,
            errors::Result<Outcome> o) -> errors::Result<std::optional<ClientAuthResult>> {
      ++attempts;
      if (!o) return errors::Fail(o.error());
      return Record(method, *o);
    };
    for (const AuthMethod& m : cfg_.Methods) {
      if (attempts >= kMaxAuthAttempts) break;
      if (!Contains(allowed_, m.Name)) continue;
      // Starts as "go on", which is also what an entry without its callback leaves behind: it is
      // skipped and costs no attempt.
      errors::Result<std::optional<ClientAuthResult>> done = std::nullopt;
      if (m.Name == kAuthPublicKey) {
        for (const auto& signer : m.Signers) {
          // Checked for each signer, because the answer to the last one may have used up the
          // attempts or taken publickey off the server's list.
          if (attempts >= kMaxAuthAttempts || !Contains(allowed_, kAuthPublicKey)) break;
          done = attempt(kAuthPublicKey, PublicKey(*signer));
          if (!done || *done) break;
        }
      } else if (m.Name == kAuthKeyboardInteractive && m.KeyboardInteractive) {
        done = attempt(m.Name, KeyboardInteractive(m.KeyboardInteractive));
      } else if (m.Name == kAuthPassword && m.Password) {
        done = attempt(m.Name, Password(m.Password));
      }
      if (!done) return errors::Fail(done.error());
      if (*done) return **done;
    }
    return errors::Fail(errors::Errorf("%w: no more methods to try (the server allows %q)",
                                       ErrAuthFailed(), Join(allowed_)));
  }

  // Notes an outcome; returns the result once authentication succeeded.
  std::optional<ClientAuthResult> Record(const std::string& method, const Outcome& o) {
    // Partial successes are listed too, so Methods ends up as the chain that led to success:
    // publickey accepted in part and then password gives {"publickey", "password"}, with Method
    // "password".
    if (o.success || o.partial) result_.Methods.push_back(method);
    if (o.success) {
      result_.Method = method;
      return result_;
    }
    // The newest list replaces the old one and is not merged with it, as the server may drop
    // methods or add them along the way.
    allowed_ = o.can_continue;
    return std::nullopt;
  }

  // The next packet that is not a banner.
  errors::Result<Bytes> Read() {
    while (true) {
      auto p = t_.ReadPacket(c_);
      if (!p) return p;
      // The callers look at the first byte without a check of their own and rely on this one.
      if (p->empty()) return errors::Fail(Protocol("empty packet"));
      if ((*p)[0] != kMsgUserauthBanner) return p;
      Reader r(*p);
      (void)r.Byte();
      auto message = r.Text();
      auto language = r.Text();
      if (!message || !language) return errors::Fail(Malformed("userauth banner"));
      if (cfg_.Banner) cfg_.Banner(*message, *language);
    }
  }

  // Sends a request and reads its SUCCESS or FAILURE.
  errors::Result<Outcome> Answer(ByteView request) {
    if (auto s = t_.WritePacket(c_, request); !s) return errors::Fail(s.error());
    auto p = Read();
    if (!p) return errors::Fail(p.error());
    return ParseOutcome(*p);
  }

  // Picks the name to sign under. A key type with one algorithm needs no choice. Otherwise the
  // first of the key's algorithms that the server lists wins: if the key offers rsa-sha2-512 and
  // then rsa-sha2-256 and the server lists only the latter, that one is used. The list for the key
  // type must not be empty, since front() is the fallback.
  std::string AlgorithmFor(const ssh::PublicKey& key) {
    std::vector<std::string> algs = SignatureAlgorithmsFor(key.Type());
    if (algs.size() == 1) return algs.front();
    auto server = t_.ServerSigAlgs();
    if (!server) return algs.front();
    // SHA-1 ("ssh-rsa") is never chosen for a server that lists no rsa-sha2
    // name: such a server gets the strongest and may refuse it.
    for (const auto& a : algs)
      if (!IsSHA1SignatureAlgorithm(a) && Contains(*server, UnderlyingAlgorithm(a))) return a;
    return algs.front();
  }

  errors::Result<Outcome> PublicKey(Signer& signer) {
    const ssh::PublicKey& key = signer.Public();
    std::string alg = AlgorithmFor(key);
    // Ask first: an agent or a key still to be decrypted signs only for a
    // key the server would take.
    Writer query = Request(cfg_.User, kAuthPublicKey);
    query.Bool(false).String(alg).String(key.Blob());
    if (auto s = t_.WritePacket(c_, query.Data()); !s) return errors::Fail(s.error());
    auto p = Read();
    if (!p) return errors::Fail(p.error());
    // Without PK_OK the answer already settles the attempt: on FAILURE the signer is never asked
    // to sign.
    if ((*p)[0] != kMsgUserauthPKOK) return ParseOutcome(*p);

    Writer signed_request = Request(cfg_.User, kAuthPublicKey);
    signed_request.Bool(true).String(alg).String(key.Blob());
    // The signature covers the session identifier as a string, followed by the request from its
    // message byte up to the key blob. The session identifier ties it to this connection. The
    // signature is appended to the request only afterwards, as it cannot cover itself.
    Writer data;
    data.String(t_.SessionID()).Raw(signed_request.Data());
    auto sig = signer.Sign(c_, data.Data(), alg);
    if (!sig) return errors::Fail(sig.error());
    signed_request.String(sig->Marshal());
    return Answer(signed_request.Data());
  }

  // Asks for the password only when its turn has come. An error from ask, such as a cancelled
  // prompt, ends the authentication and sends nothing.
  errors::Result<Outcome> Password(const std::function<errors::Result<std::string>()>& ask) {
    auto password = ask();
    if (!password) return errors::Fail(password.error());
    Writer w = Request(cfg_.User, kAuthPassword);
    w.Bool(false).String(*password);
    if (auto s = t_.WritePacket(c_, w.Data()); !s) return errors::Fail(s.error());
    auto p = Read();
    if (!p) return errors::Fail(p.error());
    // Password changes are not supported, so this ends the authentication instead of going on to
    // another method.
    if ((*p)[0] == kMsgUserauthPasswdChangeReq)
      return errors::Fail(
          errors::Errorf("%w: the server asks for a new password", ErrAuthFailed()));
    return ParseOutcome(*p);
  }

  // The server leads: it may send several requests for information in a row, each answered with
  // one response, until another message settles the outcome. A request with no prompts is valid;
  // the callback still runs, to show the name and instruction, and a response with a count of 0
  // goes back.
  errors::Result<Outcome> KeyboardInteractive(const KeyboardInteractiveFunc& answer) {
    Writer w = Request(cfg_.User, kAuthKeyboardInteractive);
    w.String("").String("");  // language tag, submethods
    if (auto s = t_.WritePacket(c_, w.Data()); !s) return errors::Fail(s.error());
    for (int round = 0; round < kMaxKeyboardInteractiveRounds; ++round) {
      auto p = Read();
      if (!p) return errors::Fail(p.error());
      if ((*p)[0] != kMsgUserauthInfoRequest) return ParseOutcome(*p);
      Reader r(*p);
      (void)r.Byte();
      auto name = r.Text();
      auto instruction = r.Text();
      auto language = r.Text();
      auto count = r.Uint32();
      if (!name || !instruction || !language || !count)
        return errors::Fail(Malformed("keyboard-interactive request"));
      // The count comes from the peer, so it is bounded before the loop collects that many
      // prompts.
      if (*count > kMaxKeyboardInteractivePrompts)
        return errors::Fail(Malformed("keyboard-interactive request: too many prompts"));
      std::vector<Prompt> prompts;
      for (uint32_t i = 0; i < *count; ++i) {
        auto text = r.Text();
        auto echo = r.Bool();
        if (!text || !echo) return errors::Fail(Malformed("keyboard-interactive prompt"));
        prompts.push_back({*text, *echo});
      }
      if (auto f = r.Finish("keyboard-interactive request"); !f) return errors::Fail(f.error());
      auto answers = answer(*name, *instruction, prompts);
      if (!answers) return errors::Fail(answers.error());
      // The server matches answers to prompts by position, so a wrong number is reported here as
      // the callback's error and nothing is sent.
      if (answers->size() != prompts.size())
        return errors::Fail(errors::Errorf("ssh: %d answers to %d keyboard-interactive prompts",
                                           answers->size(), prompts.size()));
      Writer resp(kMsgUserauthInfoResponse);
      resp.Uint32(uint32_t(answers->size()));
      for (const auto& a : *answers) resp.String(a);
      if (auto s = t_.WritePacket(c_, resp.Data()); !s) return errors::Fail(s.error());
    }
    return errors::Fail(Protocol("too many keyboard-interactive rounds"));
  }

  const ctx::Context& c_;
  Transport& t_;
  const ClientAuthConfig& cfg_;
  // Methods named by the server's last FAILURE; empty until the "none" request is answered.
  std::vector<std::string> allowed_;
  ClientAuthResult result_;
};

// A publickey query answered with PK_OK: the client's next request is an
// attempt of its own.
constexpr auto kAnswered = static_cast<AuthDecision>(-1);

// The server's side of one authentication. Run owns the loop and writes the final answer to each
// request; Attempt and the functions below it decide, and write only the messages within an
// exchange: PK_OK and requests for information. A refused attempt is a decision, not an error;
// errors end the run.
class ServerAuth {
 public:
  ServerAuth(const ctx::Context& c, Transport& t, const ServerAuthConfig& cfg)
      : c_(c), t_(t), cfg_(cfg) {}

  errors::Result<ServerAuthResult> Run() {
    auto p = t_.ReadPacket(c_);
    if (!p) return errors::Fail(p.error());
    Reader r(*p);
    auto type = r.Byte();
    auto name = r.Text();
    if (!type || *type != kMsgServiceRequest || !name || *name != kServiceUserauth) {
      auto e = Protocol("expected a request for the user authentication service");
      (void)t_.Disconnect(c_, kDisconnectServiceNotAvailable, e.Message());
      return errors::Fail(e);
    }
    if (auto s = t_.WritePacket(c_, Writer(kMsgServiceAccept).String(kServiceUserauth).Data()); !s)
      return errors::Fail(s.error());
    if (!cfg_.Banner.empty()) {
      if (auto s =
              t_.WritePacket(c_, Writer(kMsgUserauthBanner).String(cfg_.Banner).String("").Data());
          !s)
        return errors::Fail(s.error());
    }
    // Fills the list of methods before the first request is read.
    Reset("");
    for (int attempt = 0; attempt < kMaxAuthAttempts; ++attempt) {
      auto req = t_.ReadPacket(c_);
      if (!req) return errors::Fail(req.error());
      auto d = Attempt(*req);
      if (!d) {
        // Only a peer that broke the protocol is told why. Other errors, such as a failed read or
        // write, return without a disconnect message from here.
        if (errors::Is(d.error(), ErrProtocol()) || errors::Is(d.error(), ErrMalformed()))
          (void)t_.Disconnect(c_, kDisconnectProtocolError, d.error().Message());
        return errors::Fail(d.error());
      }
      // PK_OK has already been sent, so no FAILURE may follow. The query still uses up a turn of
      // the loop.
      if (*d == kAnswered) continue;
      if (*d == AuthDecision::kSuccess) {
        result_.Methods.push_back(method_);
        result_.Method = method_;
        if (auto s = t_.WritePacket(c_, Writer(kMsgUserauthSuccess).Data()); !s)
          return errors::Fail(s.error());
        return result_;
      }
      bool partial = *d == AuthDecision::kPartial;
      if (partial) {
        result_.Methods.push_back(method_);
        // A method counts once towards the chain. With publickey and password configured, a
        // partial publickey leaves {"password"}, and the client gets FAILURE with that list and
        // partial = true; a password then completes it.
        std::erase(methods_, method_);
      }
      if (auto s = t_.WritePacket(
              c_, Writer(kMsgUserauthFailure).NameList(methods_).Bool(partial).Data());
          !s)
        return errors::Fail(s.error());
    }
    auto e = errors::Errorf("%w: too many attempts", ErrAuthFailed());
    (void)t_.Disconnect(c_, kDisconnectNoMoreAuthMethods, "too many authentication attempts");
    return errors::Fail(e);
  }

 private:
  // Starts over for a user: a change of user name forgets partial success.
  void Reset(const std::string& user) {
    result_ = ServerAuthResult();
    result_.User = user;
    methods_.clear();
    // Only methods with a callback are listed, which lets Attempt call the callback of a listed
    // method without a null check.
    if (cfg_.PublicKeyCallback) methods_.push_back(kAuthPublicKey);
    if (cfg_.KeyboardInteractiveCallback) methods_.push_back(kAuthKeyboardInteractive);
    if (cfg_.PasswordCallback) methods_.push_back(kAuthPassword);
  }

  // Handles one request (and the exchanges it starts); the callbacks'
  // decision, kFailure for methods not offered, or kAnswered.
  errors::Result<AuthDecision> Attempt(const Bytes& p) {
    Reader r(p);
    auto type = r.Byte();
    if (!type) return errors::Fail(type.error());
    if (*type != kMsgUserauthRequest)
      return errors::Fail(
          Protocol(text::Sprintf("unexpected message %d during authentication", *type)));
    auto user = r.Text();
    auto service = r.Text();
    auto method = r.Text();
    if (!user || !service || !method) return errors::Fail(Malformed("userauth request"));
    // Must come before methods_ is consulted, so that neither the keys nor the partial successes
    // of one user count for another.
    if (*user != result_.User) Reset(*user);
    method_ = *method;
    if (*service != kServiceConnection) return AuthDecision::kFailure;
    // Handled ahead of the list, because "none" is never in it: clients send it to learn the
    // methods from the FAILURE.
    if (*method == kAuthNone) {
      return cfg_.NoneCallback ? cfg_.NoneCallback(*user) : AuthDecision::kFailure;
    }
    // Also turns away a method that has already given its partial success.
    if (!Contains(methods_, *method)) return AuthDecision::kFailure;
    if (*method == kAuthPassword) {
      auto change = r.Bool();
      auto password = r.Text();
      if (!change || !password) return errors::Fail(Malformed("password request"));
      if (*change) return AuthDecision::kFailure;  // password changes are not offered
      return cfg_.PasswordCallback(*user, *password);
    }
    if (*method == kAuthPublicKey) return PublicKey(r, p, *user);
    if (*method == kAuthKeyboardInteractive) {
      auto language = r.Text();
      auto submethods = r.Text();
      if (!language || !submethods) return errors::Fail(Malformed("keyboard-interactive request"));
      // Keeps the first-hand error of a failed exchange. The callback may swallow it and still
      // return a decision, even success, and that decision must not count once the exchange has
      // broken down.
      errors::Status broken;
      ChallengeFunc challenge = [&](const std::string& name, const std::string& instruction,
                                    const std::vector<Prompt>& prompts) {
        auto answers = Challenge(name, instruction, prompts);
        if (!answers) broken = errors::Fail(answers.error());
        return answers;
      };
      AuthDecision d = cfg_.KeyboardInteractiveCallback(*user, *submethods, challenge);
      if (!broken) return errors::Fail(broken.error());
      return d;
    }
    return AuthDecision::kFailure;
  }

  errors::Result<AuthDecision> PublicKey(Reader& r, const Bytes& p, const std::string& user) {
    auto has_sig = r.Bool();
    auto alg = r.Text();
    auto blob = r.String();
    if (!has_sig || !alg || !blob) return errors::Fail(Malformed("publickey request"));
    // Length of the request up to and including the key blob, which is the part the signature
    // covers. It has to be taken here, before the signature is read: of a 300-byte packet with 87
    // bytes remaining, the first 213 are signed.
    size_t signed_len = p.size() - r.Remaining();
    auto key = ParsePublicKey(*blob);
    // A refusal and not an error, so that the client can go on to its next key.
    if (!key) return AuthDecision::kFailure;  // a key type we do not know
    // The algorithm is the client's claim and must fit the type of the key it sent.
    if (KeyTypeForAlgorithm(*alg) != key->Type() ||
        (IsSHA1SignatureAlgorithm(*alg) && !cfg_.AllowSHA1Signatures))
      return AuthDecision::kFailure;
    if (!*has_sig) {
      if (auto f = r.Finish("publickey query"); !f) return errors::Fail(f.error());
      // Nothing is proven yet at this point: the callback must not take being called as a sign
      // that the client holds the key. It is asked again once a signature has been verified.
      if (cfg_.PublicKeyCallback(user, *key) == AuthDecision::kFailure)
        return AuthDecision::kFailure;
      if (auto s = t_.WritePacket(c_, Writer(kMsgUserauthPKOK).String(*alg).String(*blob).Data());
          !s)
        return errors::Fail(s.error());
      return kAnswered;
    }
    auto sig_blob = r.String();
    if (!sig_blob) return errors::Fail(sig_blob.error());
    if (auto f = r.Finish("publickey request"); !f) return errors::Fail(f.error());
    auto sig = ParseSignature(*sig_blob);
    // The signature names its own format. It must agree with the algorithm checked above, or that
    // check would say nothing about the signature actually used.
    if (!sig || sig->Format != UnderlyingAlgorithm(*alg)) return AuthDecision::kFailure;
    Writer data;
    // Rebuilds what the client signed from the bytes received, not from the parsed fields, so that
    // no difference in encoding can creep in.
    data.String(t_.SessionID()).Raw(ByteView(p).first(signed_len));
    if (!key->Verify(data.Data(), *sig)) return AuthDecision::kFailure;
    AuthDecision d = cfg_.PublicKeyCallback(user, *key);
    // Keys are recorded only here, after the signature has verified and the callback has agreed,
    // in full or in part.
    if (d != AuthDecision::kFailure) result_.Keys.push_back(*key);
    return d;
  }

  // One round, run from inside the keyboard-interactive callback: sends the prompts and waits for
  // the response. It may be called several times for one attempt.
  errors::Result<std::vector<std::string>> Challenge(const std::string& name,
                                                     const std::string& instruction,
                                                     const std::vector<Prompt>& prompts) {
    if (++rounds_ > kMaxKeyboardInteractiveRounds)
      return errors::Fail(errors::New("ssh: too many keyboard-interactive rounds"));
    Writer w(kMsgUserauthInfoRequest);
    w.String(name).String(instruction).String("").Uint32(uint32_t(prompts.size()));
    for (const auto& pr : prompts) w.String(pr.Text).Bool(pr.Echo);
    if (auto s = t_.WritePacket(c_, w.Data()); !s) return errors::Fail(s.error());
    auto p = t_.ReadPacket(c_);
    if (!p) return errors::Fail(p.error());
    Reader r(*p);
    auto type = r.Byte();
    if (!type || *type != kMsgUserauthInfoResponse)
      return errors::Fail(Protocol("expected a keyboard-interactive response"));
    auto count = r.Uint32();
    if (!count) return errors::Fail(count.error());
    // The count must equal the number of prompts sent, which also bounds the loop below by a
    // number of the server's own.
    if (*count != prompts.size())
      return errors::Fail(
          Protocol(text::Sprintf("%d answers to %d prompts", *count, prompts.size())));
    std::vector<std::string> answers;
    for (uint32_t i = 0; i < *count; ++i) {
      auto a = r.Text();
      if (!a) return errors::Fail(a.error());
      answers.push_back(std::move(*a));
    }
    if (auto f = r.Finish("keyboard-interactive response"); !f) return errors::Fail(f.error());
    return answers;
  }

  const ctx::Context& c_;
  Transport& t_;
  const ServerAuthConfig& cfg_;
  // Methods still open to the current user, sent with each FAILURE.
  std::vector<std::string> methods_;
  // Method of the latest request, set by Attempt and read by Run when it records a success.
  std::string method_;
  // Counts rounds over the whole run; neither a new attempt nor a change of user sets it back.
  int rounds_ = 0;
  ServerAuthResult result_;
};

}  // namespace

errors::Result<ClientAuthResult> Authenticate(const ctx::Context& c, Transport& t,
                                              const ClientAuthConfig& config) {
  // The object keeps references to all three arguments and lives only for this call.
  return ClientAuth(c, t, config).Run();
}

errors::Result<ServerAuthResult> ServeAuthentication(const ctx::Context& c, Transport& t,
                                                     const ServerAuthConfig& config) {
  return ServerAuth(c, t, config).Run();
}

}  // namespace ssh
