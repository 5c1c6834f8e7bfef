// The console prompts: the user-facing side of SSH authentication and
// host-key trust for the in-process client. Passwords, keyboard-interactive
// answers and host-key decisions are asked on the controlling terminal
// through the terminal prompter, warnings written to it. Without a
// terminal, warnings become warning-level log records and every question is
// refused with ErrNoMorePrompts.
//
// The password and keyboard-interactive callbacks run on the callback
// thread the authentication manager starts for them; the host-key callback
// and Warn run on the caller's thread. One question is asked at a time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "sshutils/callbacks.h"
#include "sshutils/known_hosts.h"
#include "terminal/terminal.h"
#include "terminal/writer.h"
#include "text/sprintf.h"

namespace local::sshclient {

// The texts shown. Banners are three lines of 59 characters.
inline constexpr char kPasswordPrompt[] = "%s@%s's password: ";
inline constexpr char kRetypeYesNo[] = "(%#v) Please type 'yes' or 'no': ";
inline constexpr char kChangedBanner[] =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
    "Someone could be eavesdropping on you right now (person-in-the-middle attack)!\n"
    "It is also possible that a host key has just been changed.\n"
    "The fingerprint for the %s key sent by the remote host is\n"
    "%s.\n";
inline constexpr char kOffendingKey[] = "Offending %s key in %s:%d\n";
inline constexpr char kOffendingKeyForIP[] = "Offending %s key for IP in %s:%d\n";
inline constexpr char kDifferentTypeKnown[] =
    "The authenticity of host %s cannot be be established.\n"
    "%s key fingerprint is %s; but keys of different type are already known for this host.\n";
inline constexpr char kPermanentlyAdded[] =
    "Warning: Permanently added the %s host key for IP address '%.128s' to the list of known "
    "hosts.\n";
inline constexpr char kRevokedBanner[] =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "@       WARNING: REVOKED HOST KEY DETECTED!               @\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "The %s host key for %s is marked as revoked.\n"
    "This could mean that a stolen key is being used to\n"
    "impersonate this host.\n";
inline constexpr char kAddToKnownHosts[] =
    "The authenticity of host %s cannot be be established.\n"
    "%s key fingerprint is %s.\n"
    "Add to known_hosts?: ";
inline constexpr char kSpoofingBanner[] =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "@       WARNING: POSSIBLE DNS SPOOFING DETECTED!          @\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "The %s host key for %s has changed,\n"
    "and the key for the corresponding IP address %s\n"
    "%s. This could either mean that\n"
    "DNS SPOOFING is happening or the IP address for the host\n"
    "and its host key have changed at the same time.\n";
inline constexpr char kInvalidCertBanner[] =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "@        WARNING: CERTIFICATE INVALID!                    @\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "This means that the key the host %s presented was not signed\n"
    "by the CA that it claimed to be signed by.\n"
    "This could be malicious\n";
// The phrases of the spoofing banner for statuses 7, 8 and 9.
inline constexpr char kAddressUnchanged[] = "is unchanged";
inline constexpr char kAddressUnknown[] = "is unknown";
inline constexpr char kAddressDiffers[] = "Has different value";

// The dialogue primitives.
class consoleInteraction {
 public:
  virtual ~consoleInteraction() = default;
  // Whether questions can be asked.
  virtual bool IsInteractive() const = 0;
  virtual errors::Result<std::string> ReadEcho(const ctx::Context& c) = 0;
  // The hidden read after the formatted prompt, which is shown only once
  // nothing typed can be echoed any more.
  virtual errors::Result<std::string> ReadNoEcho(const ctx::Context& c, terminal::OwnText format,
                                                 std::span<const text::Arg> args) = 0;
  // Shows (or records) the formatted message; no line end is added.
  virtual void Warn(terminal::OwnText format, std::span<const text::Arg> args) = 0;
  // A yes or no; see the implementations.
  virtual errors::Result<bool> YesNo(const ctx::Context& c) = 0;

  template <class... A>
  void Warnf(terminal::OwnText format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      Warn(format, {});
    } else {
      const text::Arg list[] = {text::MakeArg(args)...};
      Warn(format, list);
    }
  }
  template <class... A>
  errors::Result<std::string> ReadNoEchof(const ctx::Context& c, terminal::OwnText format,
                                          const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return ReadNoEcho(c, format, {});
    } else {
      const text::Arg list[] = {text::MakeArg(args)...};
      return ReadNoEcho(c, format, list);
    }
  }
};

// The terminal: warnings written to the device through the escaping writer
// (the texts of a server, a known_hosts file or a key escaped), lines read
// by the prompter.
class RealConsoleInteraction : public consoleInteraction {
 public:
  explicit RealConsoleInteraction(std::shared_ptr<terminal::ConsolePrompter> prompt)
      : console_(terminal::Writer::On(prompt->Console())), prompt_(std::move(prompt)) {}

  bool IsInteractive() const override { return true; }
  errors::Result<std::string> ReadEcho(const ctx::Context& c) override;
  errors::Result<std::string> ReadNoEcho(const ctx::Context& c, terminal::OwnText format,
                                         std::span<const text::Arg> args) override;
  void Warn(terminal::OwnText format, std::span<const text::Arg> args) override;
  // Reads echoed lines until one is "yes" or "no" (any case, blanks around
  // it trimmed), asking again with the raw answer quoted; no limit on tries.
  // Fails with the read's error.
  errors::Result<bool> YesNo(const ctx::Context& c) override;

 private:
  terminal::Writer console_;
  std::shared_ptr<terminal::ConsolePrompter> prompt_;
};

// No terminal: warnings are logged at warning level, questions refused
// with ErrNoMorePrompts.
class LoggingConsoleInteraction : public consoleInteraction {
 public:
  bool IsInteractive() const override { return false; }
  errors::Result<std::string> ReadEcho(const ctx::Context& c) override;
  errors::Result<std::string> ReadNoEcho(const ctx::Context& c, terminal::OwnText format,
                                         std::span<const text::Arg> args) override;
  void Warn(terminal::OwnText format, std::span<const text::Arg> args) override;
  errors::Result<bool> YesNo(const ctx::Context& c) override;
};

// The callbacks offered to the client.
class AuthenticationEntry {
 public:
  virtual ~AuthenticationEntry() = default;
  virtual errors::Result<bool> AllowAddHostkeyCallback(
      const ctx::Context& c, const std::string& host, const std::string& address,
      const std::string& fingerprint, const std::string& key_type,
      sshutils::HostkeyPromptStatus status, const std::optional<sshutils::KnownHost>& host_entry,
      const std::optional<sshutils::KnownHost>& address_entry) = 0;
  virtual errors::Status KBInteractiveCallback(
      const ctx::Context& c, const std::string& target, const std::string& user,
      const std::vector<sshutils::Question>& questions,
      const sshutils::KBInteractiveCheckerFunc& checker) = 0;
  virtual errors::Status PasswordCallback(const ctx::Context& c, const std::string& target,
                                          const std::string& user,
                                          const sshutils::PasswordCheckerFunc& checker) = 0;
  virtual void Warn(terminal::OwnText format, std::span<const text::Arg> args) = 0;
};

// The console's entry: the callbacks over one interaction, whose
// primitives it also offers.
class ConsoleAuthenticationEntry : public AuthenticationEntry, public consoleInteraction {
 public:
  explicit ConsoleAuthenticationEntry(std::shared_ptr<consoleInteraction> interaction)
      : interaction_(std::move(interaction)) {}

  // Decides by the prompt status; only status 6 (an unknown host) asks, and
  // only it can fail (with YesNo's error). Statuses 0 and 3 accept, every
  // other is refused after its warnings.
  errors::Result<bool> AllowAddHostkeyCallback(
      const ctx::Context& c, const std::string& host, const std::string& address,
      const std::string& fingerprint, const std::string& key_type,
      sshutils::HostkeyPromptStatus status, const std::optional<sshutils::KnownHost>& host_entry,
      const std::optional<sshutils::KnownHost>& address_entry) override;
  // Asks every question (echoed or hidden as each says) and hands the
  // answers to the checker, again while it refuses them. Returns once it
  // accepts, or with the checker's or the read's error; ErrNoMorePrompts at
  // once without a terminal.
  errors::Status KBInteractiveCallback(const ctx::Context& c, const std::string& target,
                                       const std::string& user,
                                       const std::vector<sshutils::Question>& questions,
                                       const sshutils::KBInteractiveCheckerFunc& checker) override;
  // "<user>@<target>'s password: ", a hidden read, then the checker, again
  // while it refuses. Errors as KBInteractiveCallback.
  errors::Status PasswordCallback(const ctx::Context& c, const std::string& target,
                                  const std::string& user,
                                  const sshutils::PasswordCheckerFunc& checker) override;

  bool IsInteractive() const override { return interaction_->IsInteractive(); }
  errors::Result<std::string> ReadEcho(const ctx::Context& c) override {
    return interaction_->ReadEcho(c);
  }
  errors::Result<std::string> ReadNoEcho(const ctx::Context& c, terminal::OwnText format,
                                         std::span<const text::Arg> args) override {
    return interaction_->ReadNoEcho(c, format, args);
  }
  void Warn(terminal::OwnText format, std::span<const text::Arg> args) override {
    interaction_->Warn(format, args);
  }
  errors::Result<bool> YesNo(const ctx::Context& c) override { return interaction_->YesNo(c); }

 private:
  std::shared_ptr<consoleInteraction> interaction_;
};

// The host-key decision on interaction (see AllowAddHostkeyCallback).
errors::Result<bool> allowAddHostkeyCallback(
    const ctx::Context& c, consoleInteraction& interaction, const std::string& host,
    const std::string& address, const std::string& fingerprint, const std::string& key_type,
    sshutils::HostkeyPromptStatus status, const std::optional<sshutils::KnownHost>& host_entry,
    const std::optional<sshutils::KnownHost>& address_entry);

// Shows the changed-key banner.
void warnChanged(consoleInteraction& interaction, const std::string& key_type,
                 const std::string& fingerprint);

// The console entry on the terminal device at path (the controlling
// terminal unless a test names another), or, when it cannot be opened, the
// logging one. Fails only with another error of the prompter.
errors::Result<std::shared_ptr<ConsoleAuthenticationEntry>> NewAuthenticationEntry(
    std::string path = terminal::kDevicePath);

}  // namespace local::sshclient
