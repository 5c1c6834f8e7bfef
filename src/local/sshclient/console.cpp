/*
 * Runs the password and keyboard-interactive dialogues: prompt, read, hand the answer to the
 * checker, and start again until the checker accepts or a read or the checker fails.
 * NewAuthenticationEntry picks the interaction underneath, a terminal one or, when opening the
 * device fails with a path error, a logging one. The entry reaches it through virtual primitives;
 * when it is not interactive, both dialogues go to NullCallbacks before anything is prompted.
 * Errors reach the caller unchanged, and typed answers are overwritten once they have been used.
 */
#include "local/sshclient/console.h"

#include <algorithm>

#include "errors/syserr.h"
#include "local/sshclient/client.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "sshutils/errors.h"
#include "text/fold.h"
#include "text/strings.h"

namespace local::sshclient {

namespace {

// Failures passed on are logged at debug level first.
errors::Error logged(const errors::Error& err) {
  // Hands the same error back, so a call can sit inside errors::Fail on the return path.
  slog::Default().Debug("error", logfields::Error(err));
  return err;
}

// Overwrites a secret before its memory is given back.
void scrub(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

}  // namespace

// ---- the terminal ----

errors::Result<std::string> RealConsoleInteraction::ReadEcho(const ctx::Context& c) {
  return prompt_->ReadEcho(c);
}

errors::Result<std::string> RealConsoleInteraction::ReadNoEcho(const ctx::Context& c,
                                                              terminal::OwnText format,
                                                              std::span<const text::Arg> args) {
  return prompt_->ReadNoEcho(c, terminal::SafeText::Format(format, args));
}

void RealConsoleInteraction::Warn(terminal::OwnText format, std::span<const text::Arg> args) {
  // Nobody to tell when the terminal cannot be written to.
  (void)console_.Write(terminal::SafeText::Format(format, args));
}

errors::Result<bool> RealConsoleInteraction::YesNo(const ctx::Context& c) {
  for (;;) {
    auto line = ReadEcho(c);
    if (!line) return errors::Fail(logged(line.error()));
    // Only this copy is trimmed and lowered, so "  YES " matches "yes" while the raw line stays
    // available for the retype prompt. A bare "y" matches neither word and is asked again.
    const std::string answer = text::ToLower(text::TrimSpace(*line));
    if (answer == "yes") return true;
    if (answer == "no") return false;
    Warnf(kRetypeYesNo, *line);
  }
}

// ---- no terminal ----

errors::Result<std::string> LoggingConsoleInteraction::ReadEcho(const ctx::Context&) {
  return errors::Fail(sshutils::ErrNoMorePrompts());
}

errors::Result<std::string> LoggingConsoleInteraction::ReadNoEcho(const ctx::Context&,
                                                                 terminal::OwnText,
                                                                 std::span<const text::Arg>) {
  return errors::Fail(sshutils::ErrNoMorePrompts());
}

void LoggingConsoleInteraction::Warn(terminal::OwnText format, std::span<const text::Arg> args) {
  slog::Default().Warn(text::Format(format.View(), args));
}

errors::Result<bool> LoggingConsoleInteraction::YesNo(const ctx::Context&) {
  return errors::Fail(sshutils::ErrNoMorePrompts());
}

// ---- the callbacks ----

errors::Status ConsoleAuthenticationEntry::PasswordCallback(
    const ctx::Context& c, const std::string& target, const std::string& user,
    const sshutils::PasswordCheckerFunc& checker) {
  if (!IsInteractive()) return NullCallbacks().PasswordCallback(c, target, user, checker);
  for (;;) {
    auto line = ReadNoEchof(c, kPasswordPrompt, user, target);
    if (!line) return errors::Fail(logged(line.error()));
    // The hidden read left the cursor on the prompt's line.
    Warnf("\n");
    auto ok = checker(*line);
    // Comes before the result is looked at, so the password is wiped whether the checker failed,
    // accepted or refused.
    scrub(*line);
    if (!ok) return errors::Fail(logged(ok.error()));
    if (*ok) return {};
  }
}

errors::Status ConsoleAuthenticationEntry::KBInteractiveCallback(
    const ctx::Context& c, const std::string& target, const std::string& user,
    const std::vector<sshutils::Question>& questions,
    const sshutils::KBInteractiveCheckerFunc& checker) {
  // Without this check an echoed question would first be logged as a warning by Warnf and only
  // then refused by ReadEcho.
  if (!IsInteractive()) {
    return NullCallbacks().KBInteractiveCallback(c, target, user, questions, checker);
  }
  std::vector<std::string> answers(questions.size());
  // Wipes the answers on every return below. It is declared after the vector and so destroyed
  // before it, while the strings still exist.
  struct Scrub {
    std::vector<std::string>& a;
    ~Scrub() {
      for (auto& s : a) scrub(s);
    }
  } scrub_answers{answers};
  for (;;) {
    for (size_t i = 0; i < questions.size(); ++i) {
      errors::Result<std::string> line;
      if (questions[i].Echo) {
        // The question is passed as an argument, not as the format, so a percent sign in it is not
        // read as a directive.
        Warnf("%s ", questions[i].Prompt);
        line = ReadEcho(c);
      } else {
        line = ReadNoEchof(c, "%s ", questions[i].Prompt);
        Warnf("\n");
      }
      if (!line) return errors::Fail(logged(line.error()));
      // From the second round on this slot holds the refused answer. It is wiped first because the
      // move assignment may give its buffer back with the text still in it.
      scrub(answers[i]);
      answers[i] = std::move(*line);
    }
    auto ok = checker(answers);
    if (!ok) return errors::Fail(logged(ok.error()));
    if (*ok) return {};
  }
}

errors::Result<bool> ConsoleAuthenticationEntry::AllowAddHostkeyCallback(
    const ctx::Context& c, const std::string& host, const std::string& address,
    const std::string& fingerprint, const std::string& key_type,
    sshutils::HostkeyPromptStatus status, const std::optional<sshutils::KnownHost>& host_entry,
    const std::optional<sshutils::KnownHost>& address_entry) {
  // Passes the entry itself as the interaction, so the warnings and the yes/no question go through
  // its forwarding methods.
  return allowAddHostkeyCallback(c, *this, host, address, fingerprint, key_type, status, host_entry,
                                 address_entry);
}

// ---- the entry ----

errors::Result<std::shared_ptr<ConsoleAuthenticationEntry>> NewAuthenticationEntry(
    std::string path) {
  auto prompt = terminal::NewConsolePrompter(slog::Default(), std::move(path));
  if (!prompt) {
    // Any error other than a path error is passed to the caller instead of quietly turning into an
    // entry that cannot ask.
    if (errors::As<errors::PathError>(prompt.error()) == nullptr) {
      return errors::Fail(prompt.error());
    }
    // No controlling terminal: nobody can be asked.
    return std::make_shared<ConsoleAuthenticationEntry>(
        std::make_shared<LoggingConsoleInteraction>());
  }
  return std::make_shared<ConsoleAuthenticationEntry>(std::make_shared<RealConsoleInteraction>(
      std::shared_ptr<terminal::ConsolePrompter>(std::move(*prompt))));
}

}  // namespace local::sshclient
