#include "sshutils/client_config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "jose/jose.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "ssh/algorithms.h"
#include "ssh/keys.h"
#include "sshutils/conf/defaults.h"
#include "sshutils/errors.h"
#include "sshutils/match/match.h"
#include "text/fold.h"
#include "text/text.h"

namespace sshutils {

bool allowInsecureSHA1SSH() {
  const char* v = std::getenv(kAllowInsecureSHA1Env);
  return v != nullptr && *v != '\0';
}

// Beside the names the defaults use, the standard names of the algorithms
// the library runs, so that lists written for OpenSSH work here too.
const std::set<std::string>& supportedCiphers() {
  static const std::set<std::string> set = {ssh::kCipherAES128GCM,        ssh::kCipherAES256GCM,
                                            ssh::kCipherChaCha20Poly1305, ssh::kCipherAES128CTR,
                                            ssh::kCipherAES192CTR,        ssh::kCipherAES256CTR};
  return set;
}

std::set<std::string> supportedMACs() {
  std::set<std::string> set = {ssh::kMACSHA256ETM, ssh::kMACSHA256, ssh::kMACSHA512ETM,
                               ssh::kMACSHA512};
  if (allowInsecureSHA1SSH()) set.insert({ssh::kMACSHA1, ssh::kMACSHA196});
  return set;
}

std::set<std::string> supportedKEX() {
  std::set<std::string> set = {ssh::kKexECDH256,          ssh::kKexECDH384,    ssh::kKexECDH521,
                               ssh::kKexCurve25519LibSSH, ssh::kKexCurve25519, ssh::kKexDHGEXSHA256,
                               ssh::kKexDH14SHA256,       ssh::kKexDH16SHA512, ssh::kKexDH18SHA512};
  if (allowInsecureSHA1SSH()) set.insert({ssh::kKexDH1SHA1, ssh::kKexDH14SHA1});
  return set;
}

std::vector<std::string> ResolveAlgorithmList(const std::vector<std::string>& list,
                                              const std::vector<std::string>& defaults) {
  if (list.empty() || list.front().empty()) return list;
  const char prefix = list.front().front();
  if (prefix != '+' && prefix != '-' && prefix != '^') return list;
  std::vector<std::string> named = list;
  named.front().erase(0, 1);
  std::erase(named, std::string());
  auto contains = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  std::vector<std::string> out;
  if (prefix == '-') {
    for (const std::string& d : defaults) {
      if (!match::MatchPatternList(d, named, false)) out.push_back(d);
    }
    return out;
  }
  if (prefix == '+') out = defaults;
  for (const std::string& n : named) {
    if (!contains(out, n)) out.push_back(n);
  }
  if (prefix == '^') {
    for (const std::string& d : defaults) {
      if (!contains(out, d)) out.push_back(d);
    }
  }
  return out;
}

std::vector<std::string> filterByMap(const std::vector<std::string>& list,
                                     const std::set<std::string>& set) {
  std::vector<std::string> out;
  for (const std::string& name : list) {
    if (set.contains(name)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> filterSupportedCiphers(const std::vector<std::string>& list) {
  return filterByMap(list, supportedCiphers());
}
std::vector<std::string> filterSupportedMACs(const std::vector<std::string>& list) {
  return filterByMap(list, supportedMACs());
}
std::vector<std::string> filterSupportedKEX(const std::vector<std::string>& list) {
  return filterByMap(list, supportedKEX());
}

std::string supportedList(const std::set<std::string>& set) {
  std::string out;
  for (const std::string& name : set) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

terminal::SafeText TerminalBanner(std::string_view message) {
  std::string lines;
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    lines += message[i];
  }
  return terminal::SafeText::Of(lines);
}

bool CanWeShowBanner(std::string_view log_level) {
  return log_level != "QUIET" && log_level != "FATAL" && log_level != "ERROR";
}

std::tuple<std::string, bool, std::string> SplitUserHost(std::string_view text) {
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return {"", false, std::string(text)};
  return {std::string(text.substr(0, at)), true, std::string(text.substr(at + 1))};
}

errors::Result<ssh::AuthMethod> EncryptedPasswordAuthOverrider::GetAuthMethod() const {
  ssh::AuthMethod m;
  m.Name = ssh::kAuthPassword;
  // Copies: the method may outlive this record. The sealed text is opened
  // again at every call and the password is never kept.
  m.Password = [sealed = encrypted_password_,
                key = encryption_key_]() -> errors::Result<std::string> {
    if (!key) {
      return errors::Fail(
          errors::New("cannot decrypt encrypted password for SSH login: missing encryption key"));
    }
    auto plain = jose::Decrypt(sealed, key);
    if (!plain) {
      // Every failure to open a well-formed message (another key, altered,
      // a payload that does not inflate) is marked so by the JOSE layer;
      // the rest is about the text.
      if (errors::Is(plain.error(), jose::ErrDecryption())) {
        return errors::Fail(errors::Errorf("could not decrypt encrypted password for SSH login: %w",
                                           plain.error()));
      }
      return errors::Fail(
          errors::Errorf("could not parse encrypted password for SSH login: %w", plain.error()));
    }
    return plain;
  };
  return m;
}

std::shared_ptr<EncryptedPasswordAuthOverrider> NewEncryptedPasswordAuthOverrider(
    std::string username, std::string encrypted_password, keyutil::Key encryption_key) {
  return std::make_shared<EncryptedPasswordAuthOverrider>(
      std::move(username), std::move(encrypted_password), std::move(encryption_key));
}

namespace {

// The block's list, its prefix resolved against the default list, narrowed
// to the accepted set; an empty result fails.
errors::Status Narrow(const std::optional<conf::StringList>& block_list,
                      const std::vector<std::string>& defaults,
                      const std::set<std::string>& accepted, std::string_view what,
                      std::vector<std::string>& out) {
  if (!block_list || block_list->empty()) return {};
  out = filterByMap(ResolveAlgorithmList(*block_list, defaults), accepted);
  if (out.empty()) {
    return errors::Fail(
        errors::Errorf("%s: Must include one of: %s", what, supportedList(accepted)));
  }
  return {};
}

// Every host key algorithm name in use among SSH implementations, those
// this client does not run (security keys) among them: a configuration
// naming one of these is sound, one naming anything else has a typing
// error that must not quietly leave the host with other algorithms.
const std::set<std::string>& knownHostKeyAlgorithms() {
  static const std::set<std::string> set = {
      "ssh-ed25519",
      "ssh-ed25519-cert-v01@openssh.com",
      "sk-ssh-ed25519@openssh.com",
      "sk-ssh-ed25519-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com",
      "sk-ecdsa-sha2-nistp256@openssh.com",
      "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "webauthn-sk-ecdsa-sha2-nistp256@openssh.com",
      "ssh-dss",
      "ssh-dss-cert-v01@openssh.com",
      "ssh-rsa",
      "ssh-rsa-cert-v01@openssh.com",
      "rsa-sha2-256",
      "rsa-sha2-256-cert-v01@openssh.com",
      "rsa-sha2-512",
      "rsa-sha2-512-cert-v01@openssh.com",
  };
  return set;
}

bool isPattern(std::string_view name) { return name.find_first_of("*?") != std::string::npos; }

// A name of a list that replaces or extends the defaults must be a known
// algorithm, or a pattern matching one; negations have no meaning there.
errors::Status checkHostKeyAlgorithmNames(const conf::StringList& named) {
  const auto& known = knownHostKeyAlgorithms();
  for (const std::string& name : named) {
    const bool ok = !name.starts_with('!') &&
                    (isPattern(name) ? std::any_of(known.begin(), known.end(),
                                                   [&](const std::string& k) {
                                                     return match::MatchPattern(k, name);
                                                   })
                                     : known.contains(name));
    if (!ok) {
      return errors::Fail(errors::Errorf("HostKeyAlgorithms: unknown algorithm %q", name));
    }
  }
  return {};
}

// The block's HostKeyAlgorithms, prefixes resolved against the library's
// defaults and patterns against what it runs, narrowed to what it runs,
// SHA-1 signatures only under the same switch as SHA-1 key exchange. A
// filled block that holds the client's default list has named none of its
// own. An unknown name fails the whole list, as it does in OpenSSH.
errors::Status NarrowHostKeyAlgorithms(const conf::Host& block, ClientSettings& out) {
  const std::vector<std::string> defaults = ssh::DefaultHostKeyAlgorithms();
  const auto& list = block.HostKeyAlgorithms;
  if (!list || list->empty() || *list == conf::hostKeyAlgorithms()) {
    out.Transport.HostKeyAlgorithms = defaults;
    out.HostKeyOrderFromKnownHosts = true;
    return {};
  }
  const char prefix = list->front().empty() ? '\0' : list->front().front();
  out.HostKeyOrderFromKnownHosts = prefix == '+' || prefix == '-';
  std::vector<std::string> runs;
  const bool sha1 = allowInsecureSHA1SSH();
  for (const std::string& alg : ssh::SupportedHostKeyAlgorithms()) {
    if (sha1 || !ssh::IsSHA1SignatureAlgorithm(alg)) runs.push_back(alg);
  }
  const std::set<std::string> accepted(runs.begin(), runs.end());
  if (prefix != '-') {
    conf::StringList named = *list;
    if (prefix == '+' || prefix == '^') named.front().erase(0, 1);
    std::erase(named, std::string());
    if (auto st = checkHostKeyAlgorithmNames(named); !st) return st;
  }
  std::vector<std::string> resolved;
  for (const std::string& name : ResolveAlgorithmList(*list, defaults)) {
    auto add = [&](const std::string& alg) {
      if (accepted.contains(alg) &&
          std::find(resolved.begin(), resolved.end(), alg) == resolved.end()) {
        resolved.push_back(alg);
      }
    };
    if (!isPattern(name)) {
      add(name);
      continue;
    }
    for (const std::string& alg : runs) {
      if (match::MatchPattern(alg, name)) add(alg);
    }
  }
  if (resolved.empty()) {
    return errors::Fail(errors::Errorf("HostKeyAlgorithms: Must include one of: %s",
                                       supportedList(accepted)));
  }
  out.Transport.HostKeyAlgorithms = std::move(resolved);
  return {};
}

}  // namespace

errors::Result<ClientSettings> HostToClientConfig(
    const ctx::Context& c, const conf::Host& block,
    const std::vector<std::shared_ptr<ssh::Signer>>& agent_signers,
    std::shared_ptr<const AuthProvider> override_auth, ssh::HostKeyCallbackFunc host_key_callback,
    const ssh::AuthMethod* password, const ssh::AuthMethod* keyboard_interactive,
    BannerCallback banner, KBInteractiveCallbackFunc prompt, bool save) {
  if (!block.User) return errors::Fail(ErrInvalidConfigNoUser());

  std::vector<std::shared_ptr<ssh::Signer>> signers;
  for (const std::string& path : block.IdentityFile.value_or(conf::StringList{})) {
    // The loader logs why a file failed; the login goes on without it.
    auto s = LoadIdentityFile(c, path, prompt, save);
    if (!s) continue;
    slog::Default().Debug("Loaded IdentityFile", slog::String("path", path));
    signers.push_back(std::move(*s));
  }
  if (!block.IdentitiesOnly.value_or(false)) {
    signers.insert(signers.end(), agent_signers.begin(), agent_signers.end());
  }

  if (!banner && block.LogLevel && CanWeShowBanner(*block.LogLevel)) {
    // The server's text goes to the user's terminal: control characters
    // are shown as escapes, so that it cannot drive the terminal.
    banner = [](const std::string& message, const std::string&) {
      (void)terminal::Stderr().Write(TerminalBanner(message));
    };
  }

  ClientSettings out;
  out.Auth.User = *block.User;
  out.Auth.Banner = std::move(banner);
  out.Transport.HostKeyCallback = std::move(host_key_callback);

  if (block.RekeyLimit) {
    const uint64_t bytes = block.RekeyLimit->Bytes();
    if (bytes > kMaxRekeyBytes) {
      return errors::Fail(errors::Errorf("RekeyLimit: Maximum RekeyLimit is 1TB: %d", bytes));
    }
    out.Transport.RekeyBytes = bytes;  // 0 leaves the library's threshold
  }
  if (block.ConnectTimeout && *block.ConnectTimeout > 0) {
    out.Timeout = std::chrono::seconds(*block.ConnectTimeout);
  }

  conf::StringList preferred = block.PreferredAuthentications.value_or(conf::StringList{});
  if (preferred.empty()) {
    preferred = {ssh::kAuthPublicKey, ssh::kAuthKeyboardInteractive, ssh::kAuthPassword};
  }
  if (override_auth) {
    out.Auth.User = override_auth->Username();
    auto m = override_auth->GetAuthMethod();
    if (!m) return errors::Fail(m.error());
    slog::Default().Debug("attempting login with auth override",
                          slog::String("username", out.Auth.User),
                          slog::String("authOverrideType", override_auth->Type()));
    out.Auth.Methods.push_back(std::move(*m));
  }
  for (const std::string& word : preferred) {
    const std::string w = text::ToLower(word);
    if (w == ssh::kAuthPublicKey) {
      out.Auth.Methods.push_back({ssh::kAuthPublicKey, signers, nullptr, nullptr});
    } else if (w == ssh::kAuthKeyboardInteractive && keyboard_interactive != nullptr) {
      out.Auth.Methods.push_back(*keyboard_interactive);
    } else if (w == ssh::kAuthPassword && password != nullptr) {
      out.Auth.Methods.push_back(*password);
    }
  }

  if (auto st = Narrow(block.Ciphers, conf::ciphers(), supportedCiphers(), "Ciphers",
                       out.Transport.Ciphers);
      !st) {
    return errors::Fail(st.error());
  }
  if (auto st = Narrow(block.MACs, conf::macs(), supportedMACs(), "MACs", out.Transport.MACs);
      !st) {
    return errors::Fail(st.error());
  }
  if (auto st = Narrow(block.KexAlgorithms, conf::kexAlgorithms(), supportedKEX(), "KeyExchanges",
                       out.Transport.KeyExchanges);
      !st) {
    return errors::Fail(st.error());
  }
  if (auto st = NarrowHostKeyAlgorithms(block, out); !st) return errors::Fail(st.error());
  return out;
}

}  // namespace sshutils
