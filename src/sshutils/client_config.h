// SSH client settings from one evaluated ssh_config block: what the
// in-process client hands our SSH library for a hop (login name, host-key
// and banner callbacks, authentication methods in preference order, rekey
// threshold, time-out, algorithm lists narrowed to what we accept). Beside
// it, the accepted algorithm sets, the banner policy, the password override
// for vaulted accounts and the user@host splitter.
//
// HostToClientConfig shares nothing between calls; it may run on several
// threads at once. An EncryptedPasswordAuthOverrider is read-only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "keyutil/keyutil.h"
#include "ssh/signer.h"
#include "ssh/transport.h"
#include "ssh/userauth.h"
#include "sshutils/conf/host.h"
#include "sshutils/identity.h"
#include "terminal/writer.h"

namespace sshutils {

// The switch that admits SHA-1 algorithms: set when it holds any non-empty
// value. Read at every use.
inline constexpr char kAllowInsecureSHA1Env[] = "VDK_ALLOW_INSECURE_SHA1_SSH";
// The largest RekeyLimit byte count accepted.
inline constexpr uint64_t kMaxRekeyBytes = 1'000'000'000'000;
// The time-out for establishing a connection when ConnectTimeout is not
// above 0.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{50};

bool allowInsecureSHA1SSH();
// The accepted sets. Ciphers are fixed; the MAC and key-exchange sets read
// the switch at each call.
const std::set<std::string>& supportedCiphers();
std::set<std::string> supportedMACs();
std::set<std::string> supportedKEX();
// An algorithm list of ssh_config with OpenSSH's prefixes applied to the
// default list: "+a,b" appends the names the defaults lack, "-a,b" removes
// the defaults that match the names (patterns with "*" and "?"), "^a,b"
// puts the names first and the other defaults after them. A list without a
// prefix is returned as it is.
std::vector<std::string> ResolveAlgorithmList(const std::vector<std::string>& list,
                                              const std::vector<std::string>& defaults);
// The names of list that the set holds, in list order, duplicates kept.
std::vector<std::string> filterByMap(const std::vector<std::string>& list,
                                     const std::set<std::string>& set);
std::vector<std::string> filterSupportedCiphers(const std::vector<std::string>& list);
std::vector<std::string> filterSupportedMACs(const std::vector<std::string>& list);
std::vector<std::string> filterSupportedKEX(const std::vector<std::string>& list);
// The set's names joined by ", ", for error texts.
std::string supportedList(const std::set<std::string>& set);

// A server's banner as it may reach a terminal: CR LF line ends become LF
// and control characters are shown as escapes (text::EscapeNonGraphic), so
// that the server cannot drive the user's terminal.
terminal::SafeText TerminalBanner(std::string_view message);

// Whether a server's banner may be shown at this LogLevel: no exactly for
// "QUIET", "FATAL" and "ERROR" (case counts).
bool CanWeShowBanner(std::string_view log_level);

// The user part before the last "@", whether there was one, and the host
// part after it; without "@", {"", false, text}.
std::tuple<std::string, bool, std::string> SplitUserHost(std::string_view text);

// An authentication that replaces the block's own for one login.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual errors::Result<ssh::AuthMethod> GetAuthMethod() const = 0;
  // A short name of the kind of override, for the log.
  virtual std::string Type() const = 0;
  virtual std::string Username() const = 0;
};

// A vaulted account's password, sealed to the client's RSA key (JWE,
// RSA-OAEP-256 with A256GCM), opened only when the server asks for it and
// never kept open.
class EncryptedPasswordAuthOverrider : public AuthProvider {
 public:
  EncryptedPasswordAuthOverrider(std::string username, std::string encrypted_password,
                                 keyutil::Key encryption_key)
      : username_(std::move(username)),
        encrypted_password_(std::move(encrypted_password)),
        encryption_key_(std::move(encryption_key)) {}

  // The password method; its callback opens the sealed text at each call and
  // fails with "cannot decrypt encrypted password for SSH login: missing
  // encryption key", "could not parse encrypted password for SSH login:
  // <cause>" or "could not decrypt encrypted password for SSH login:
  // <cause>". Never fails itself.
  errors::Result<ssh::AuthMethod> GetAuthMethod() const override;
  std::string Type() const override { return "password"; }
  std::string Username() const override { return username_; }

 private:
  const std::string username_;
  const std::string encrypted_password_;
  const keyutil::Key encryption_key_;  // may be empty
};

// Checks none of its arguments.
std::shared_ptr<EncryptedPasswordAuthOverrider> NewEncryptedPasswordAuthOverrider(
    std::string username, std::string encrypted_password, keyutil::Key encryption_key);

// Sees each banner the server sends (message, language tag).
using BannerCallback = std::function<void(const std::string& message, const std::string& language)>;

// The library's settings for one hop.
struct ClientSettings {
  // Host-key callback, rekey threshold and algorithm lists (empty lists
  // leave the library's own choice).
  ssh::ClientConfig Transport;
  // Login name, methods in preference order, banner callback.
  ssh::ClientAuthConfig Auth;
  // For establishing the connection.
  std::chrono::seconds Timeout = kDefaultConnectTimeout;
  // Whether the host key algorithms are to be ordered by what known_hosts
  // records for the host (HostkeyChecker::OrderHostKeyAlgorithms): the
  // block names no list of its own, or one that only adds to ("+") or
  // removes from ("-") the defaults.
  bool HostKeyOrderFromKnownHosts = false;
};

// The settings of block: User (required: ErrInvalidConfigNoUser), the
// IdentityFile signers (files that fail to load are passed over) followed,
// unless IdentitiesOnly is yes, by agent_signers; the override's user and
// method first when given; then per PreferredAuthentications word
// (lower-cased; "publickey", "keyboard-interactive", "password" when empty)
// the public-key method over all signers, kbd, password, a repeated word
// adding its method again; RekeyLimit bytes (over kMaxRekeyBytes fails with
// "RekeyLimit: Maximum RekeyLimit is 1TB: <n>"); ConnectTimeout seconds when
// above 0; the block's Ciphers, MACs and KexAlgorithms, prefixes resolved
// against the client defaults (ResolveAlgorithmList), narrowed to the
// accepted sets (none left fails with "Ciphers: Must include one of: ...",
// "MACs: ..." or "KeyExchanges: ..."); HostKeyAlgorithms likewise, against
// the library's defaults and narrowed to the algorithms it runs
// ("HostKeyAlgorithms: ..."), the library's defaults when the block holds
// none or the client's default list. Banners: the given callback, else
// standard error when LogLevel is set and allows it, else none. prompt and
// save go to the identity-file loader.
errors::Result<ClientSettings> HostToClientConfig(
    const ctx::Context& c, const conf::Host& block,
    const std::vector<std::shared_ptr<ssh::Signer>>& agent_signers,
    std::shared_ptr<const AuthProvider> override_auth, ssh::HostKeyCallbackFunc host_key_callback,
    const ssh::AuthMethod* password, const ssh::AuthMethod* keyboard_interactive,
    BannerCallback banner, KBInteractiveCallbackFunc prompt, bool save);

}  // namespace sshutils
