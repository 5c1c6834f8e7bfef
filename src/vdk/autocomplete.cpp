// `autocomplete bash|zsh`: installs shell completion for the current user.
// The scripts ask this program for candidates through its completion mode
// (the last argument "--generate-bash-completion").
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "appdir/appdir.h"
#include "errors/syserr.h"
#include "pathutil/pathutil.h"
#include "safefile/readfile.h"
#include "safefile/safefile.h"
#include "sysfd/sysfd.h"
#include "text/sprintf.h"
#include "utils/utils.h"
#include "vdk/commands.h"
#include "vdk/interaction/activities.h"
#include "vdk/printer/printer.h"

namespace vdk {
namespace {

constexpr std::string_view kBashScript = R"SCRIPT(#!/bin/bash
# Completion of vdk for bash: vdk prints the candidates for the words typed
# so far when its last argument is --generate-bash-completion.

: "${PROG:=$(basename "${BASH_SOURCE[0]}")}"

_vdk_bash_complete() {
  local word candidate quoted
  word="${COMP_WORDS[COMP_CWORD]}"
  COMPREPLY=()
  [[ "${COMP_WORDS[0]}" == "source" ]] && return 0
  # Every line printed is one candidate and stays data: nothing in it is
  # expanded (team names come from the service), and the word put onto the
  # command line is quoted for bash.
  while IFS= read -r candidate; do
    [[ -n "${candidate}" ]] || continue
    printf -v quoted '%q' "${candidate}"
    if [[ "${candidate}" == "${word}"* || "${quoted}" == "${word}"* ]]; then
      COMPREPLY+=("${quoted}")
    fi
  done < <(
    if [[ "${word}" == -* ]]; then
      "${COMP_WORDS[@]:0:${COMP_CWORD}}" "${word}" --generate-bash-completion 2>/dev/null
    else
      "${COMP_WORDS[@]:0:${COMP_CWORD}}" --generate-bash-completion 2>/dev/null
    fi
  )
  return 0
}

complete -o bashdefault -o default -o nospace -F _vdk_bash_complete "${PROG}"
unset PROG
)SCRIPT";

constexpr std::string_view kZshScript = R"SCRIPT(#compdef vdk
# Completion of vdk for zsh: vdk prints "name:description" lines for the
# words typed so far when its last argument is --generate-bash-completion.

: "${PROG:=vdk}"

_vdk_zsh_complete() {
  local -a candidates
  local word="${words[-1]}"
  if [[ "${word}" == -* ]]; then
    candidates=("${(@f)$(_CLI_ZSH_AUTOCOMPLETE_HACK=1 ${words[@]:0:#words[@]-1} "${word}" --generate-bash-completion 2>/dev/null)}")
  else
    candidates=("${(@f)$(_CLI_ZSH_AUTOCOMPLETE_HACK=1 ${words[@]:0:#words[@]-1} --generate-bash-completion 2>/dev/null)}")
  fi
  # Each line is one literal candidate (compadd quotes it for the command
  # line); _describe reads "name:description", so a colon in a name is
  # escaped.
  candidates=("${(@)candidates//:/\\:}")
  if [[ -n "${candidates[1]}" ]]; then
    _describe 'values' candidates
  else
    _files
  fi
}

# compdef comes with zsh's completion system: a start-up file that never
# loads it (no compinit) would get "command not found: compdef" in every
# new shell and no completion, so it is loaded here.
if (( ! $+functions[compdef] )); then
  autoload -Uz compinit && compinit
fi
compdef _vdk_zsh_complete "${PROG}"
unset PROG
)SCRIPT";

constexpr std::string_view kCancelled = "User cancelled operation.";
// Far above any real shell start-up file.
constexpr size_t kMaxStartUpFileBytes = 16 << 20;

// Asks through the process's interaction service; a failed question counts
// as no.
bool ConfirmWithWarning(const ctx::Context& c, std::string_view question) {
  auto r =
      interaction::Receive(c, interaction::User()->ConfirmWithWarning(c, std::string(question)));
  return r && r->Err.IsNil() && r->Result;
}

struct Shell {
  std::string_view script_file;
  std::string_view script;
  std::string_view rc_file;
};

errors::Status Setup(const ctx::Context& c, const Shell& shell, bool ask_first,
                     std::string_view first_question) {
  if (ask_first && !ConfirmWithWarning(c, first_question)) {
    return errors::Fail(errors::New(std::string(kCancelled)));
  }
  const std::string script_path = pathutil::Join({appdir::FromContext(c).Data, shell.script_file});
  if (auto st = safefile::WriteFile(script_path, shell.script, safefile::WithPerm(0700)); !st) {
    return st;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return errors::Fail(errors::Errorf(
        "Couldn't determine HOME dir. Please set $HOME in your environment to continue: %s",
        "$HOME is not defined"));
  }
  const std::string rc = pathutil::Join({home, shell.rc_file});
  const std::string block = ActivationBlock(script_path);
  // The block goes in once: a start-up file that already holds it is left
  // as it is. One that is not there yet is made.
  std::string existing;
  if (auto read = safefile::ReadFile(rc, kMaxStartUpFileBytes); read) {
    existing = std::move(*read);
  } else if (!errors::IsErrno(read.error(), ENOENT)) {
    return errors::Fail(read.error());
  }
  if (existing.find(block) == std::string::npos) {
    if (!ConfirmWithWarning(c, text::Sprintf("Append autocomplete script activation to %q", rc))) {
      return errors::Fail(errors::New(std::string(kCancelled)));
    }
    sysfd::Fd fd(::open(rc.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return errors::Fail(errors::PathErrno("open", rc, errno));
    // A last line without its line end would run on into the block's
    // first line.
    const std::string text = !existing.empty() && existing.back() != '\n' ? "\n" + block : block;
    if (auto w = sysfd::WriteAll(fd.get(), text); w.err != 0) {
      return errors::Fail(errors::PathErrno("write", rc, w.err));
    }
    if (int err = fd.Close(); err != 0) return errors::Fail(errors::PathErrno("close", rc, err));
  }
  printer::SafePrintf("Success! Restart your shell or source %+q to enable autocomplete for vdk!\n",
                      rc);
  return {};
}

}  // namespace

std::string_view BashCompletionScript() { return kBashScript; }
std::string_view ZshCompletionScript() { return kZshScript; }

std::string ActivationBlock(std::string_view script_path) {
  // The whole path is quoted for the shell: a Data directory may hold
  // blanks, quotes or "$" as well.
  return text::Sprintf(
      "# Next three lines automatically added by \"vdk autocomplete\"\nexport PROG=vdk\nsource "
      "%s\nunset PROG\n",
      utils::UnixShellJoin({std::string(script_path)}));
}

errors::Status SetupBashAutocomplete(const ctx::Context& c, cli::Context&) {
  const char* shell = std::getenv("SHELL");
  std::string value = shell != nullptr ? shell : "";
  return Setup(c, {kBashCompletionFile, kBashScript, ".bashrc"},
               value.find("bash") == std::string::npos,
               text::Sprintf("Your shell does not appear to be bash (SHELL is %q), are you sure "
                             "you want to continue",
                             value));
}

errors::Status SetupZshAutocomplete(const ctx::Context& c, cli::Context&) {
  return Setup(c, {kZshCompletionFile, kZshScript, ".zshrc"}, std::getenv("FPATH") == nullptr,
               "Your shell does not appear to be zsh (FPATH is unset), are you sure you want to "
               "continue");
}

}  // namespace vdk
