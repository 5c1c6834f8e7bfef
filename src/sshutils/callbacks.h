// The callbacks through which the SSH client asks its user: passwords and
// keyboard-interactive answers (also key passphrases), whether an unknown or
// doubtful host key may be trusted, whether host-key checking may be waived,
// warnings, and extra public-key sources. The console prompts implement
// them on the terminal; tests and the desktop app bring their own.
//
// The asking callbacks take a context: they wait for a person, and return
// (with its error) when it ends. They are called from one thread at a time
// per conversation; a checker is called on the callback's own thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/signer.h"
#include "sshutils/known_hosts.h"
#include "terminal/writer.h"
#include "text/sprintf.h"

namespace sshutils {

// One question to ask.
struct Question {
  std::string Prompt;
  bool Echo = false;  // whether the answer may be shown while typed
};

// Judges the answers (one per question, in order): true accepts, false
// refuses them (the prompt may ask again), an error ends the asking.
using KBInteractiveCheckerFunc =
    std::function<errors::Result<bool>(const std::vector<std::string>& answers)>;

// Asks every question, hands the answers to the checker, and asks again as
// long as it refuses them without an error. Returns success once the
// checker accepted, the checker's error when it fails, c's error when c
// ends, and ErrNoMorePrompts at once when it cannot ask anybody. target and
// user are empty for a passphrase question.
using KBInteractiveCallbackFunc = std::function<errors::Status(
    const ctx::Context& c, const std::string& target, const std::string& user,
    const std::vector<Question>& questions, const KBInteractiveCheckerFunc& checker)>;

// Judges one password, as KBInteractiveCheckerFunc judges answers.
using PasswordCheckerFunc = std::function<errors::Result<bool>(const std::string& password)>;

// Asks for the password of user at target with the contract of
// KBInteractiveCallbackFunc.
using PasswordCallbackFunc =
    std::function<errors::Status(const ctx::Context& c, const std::string& target,
                                 const std::string& user, const PasswordCheckerFunc& checker)>;

// Decides on a host key that the known_hosts files do not simply confirm:
// host name, remote address text, fingerprint text, key type, the prompt
// status and the entries the lookups found (may be absent). True accepts.
using AllowAddHostKeyCallbackFunc = std::function<errors::Result<bool>(
    const ctx::Context& c, const std::string& host, const std::string& address,
    const std::string& fingerprint, const std::string& key_type, HostkeyPromptStatus status,
    const std::optional<KnownHost>& host_entry, const std::optional<KnownHost>& address_entry)>;

// Shows a warning: a format of our own (text::Sprintf directives) and its
// operands, which come from outside and are escaped where they are shown.
using WarningCallbackFunc =
    std::function<void(terminal::OwnText format, std::span<const text::Arg> args)>;

// Whether host-key checking may be skipped for host at address.
using AllowSkipHostKeyVerificationCallback =
    std::function<errors::Result<bool>(const std::string& host, const std::string& address)>;

// A source of public keys: signers for the key files at paths (the two
// texts are for the source's own use).
using PubkeyAuthCallbackFunc =
    std::function<errors::Result<std::vector<std::shared_ptr<ssh::Signer>>>(
        std::string_view first, std::string_view second, const std::vector<std::string>& paths)>;

}  // namespace sshutils
