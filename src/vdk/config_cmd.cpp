// `config`: shows the configuration file, one key with where it is set,
// changes one key or adds to a list key; `config edit` opens the file in
// the user's editor.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "errors/syserr.h"
#include "filelock/filelock.h"
#include "jsonw/escape.h"
#include "local/state/state.h"
#include "mkdirperms/mkdirperms.h"
#include "pathutil/pathutil.h"
#include "process/process.h"
#include "text/sprintf.h"
#include "vdk/action.h"
#include "vdk/commands.h"
#include "vdk/config/config.h"
#include "vdk/printer/printer.h"
#include "vdk/vdkui.h"

namespace vdk {
namespace {

constexpr std::string_view kConfigFileName = "vdk.conf";
// Beside the configuration file: held while a command changes it.
constexpr std::string_view kConfigLockSuffix = ".lock";
constexpr std::string_view kDefaultEditor = "nano";

errors::Status DisplayValue(std::string_view path, std::string_view section, std::string_view key) {
  auto got = config::Get(path, section, key);
  if (!got) return errors::Fail(got.error());
  if (got->Text.empty()) {
    printer::SafePrintf("# %s.%s is not set by \"%s\"\n", section, key, path);
  } else if (got->Pos.IsValid()) {
    printer::SafePrintf("# %s.%s set by \"%s\" @ %d:%d\n", section, key, path, got->Pos.Line,
                        got->Pos.Column);
  }
  printer::SafePrintln(got->Text);
  return {};
}

errors::Status DisplayConfig(std::string_view path) {
  auto st = config::Print(path, std::cout);
  std::cout.flush();
  return st;
}

// The list held by section.key with value added, as compact JSON.
errors::Result<std::string> Appended(std::string_view path, std::string_view section,
                                     std::string_view key, const std::string& value) {
  auto got = config::Get(path, section, key);
  if (!got) return errors::Fail(got.error());
  std::string current = got->Text.empty() ? "[]" : got->Text;
  std::vector<std::string> list;
  try {
    // An unset list reads as null, which holds no entries yet.
    nlohmann::json j = nlohmann::json::parse(current);
    if (!j.is_null()) list = j.get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(
        errors::Errorf("%s.%s does not hold a list of texts: %s", section, key, e.what()));
  }
  list.push_back(value);
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    jsonw::AppendString(out, list[i], true);
  }
  return out + "]";
}

}  // namespace

std::string DefaultConfigPath(const ctx::Context& c) {
  return pathutil::Join({appdir::FromContext(c).Config, kConfigFileName});
}

errors::Result<std::string> GetConfigPath(const ctx::Context& c, const cli::Context& cc) {
  std::string flag = cc.String("config-file");
  if (flag.empty()) return DefaultConfigPath(c);
  if (flag.front() == '/') return pathutil::CleanPath(flag);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) {
      return errors::Fail(errors::SyscallErrno("getwd", errno));
    }
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return pathutil::Join({cwd, flag});
}

errors::Result<config::Config> LoadConfig(const ctx::Context& c, const cli::Context& cc) {
  auto path = GetConfigPath(c, cc);
  if (!path) return errors::Fail(path.error());
  return config::Load(*path);
}

errors::Status ConfigFn(const ctx::Context& c, cli::Context& cc) {
  auto path = GetConfigPath(c, cc);
  if (!path) return errors::Fail(path.error());
  if (cc.NArg() == 0) return DisplayConfig(*path);
  if (cc.NArg() > 2) return errors::Fail(errors::New("usage: vdk config [section.key] [value]"));
  const std::string name = cc.Arg(0);
  size_t dot = name.find('.');
  if (dot == std::string::npos) {
    return errors::Fail(errors::Errorf("invalid config name: %s", name));
  }
  const std::string section = name.substr(0, dot);
  const std::string key = name.substr(dot + 1);
  if (cc.NArg() == 1) return DisplayValue(*path, section, key);
  std::string value = cc.Arg(1);
  // Reading the list, adding to it and writing the file is one step among
  // processes: two at once must not write over each other's change.
  if (auto st = mkdirperms::MkdirAll(pathutil::Dir(*path), 0755); !st) return st;
  auto lock =
      filelock::Acquire(c, *path + std::string(kConfigLockSuffix), filelock::Mode::kExclusive);
  if (!lock) return errors::Fail(lock.error());
  if (cc.Bool("append")) {
    auto list = Appended(*path, section, key, value);
    if (!list) return errors::Fail(list.error());
    value = *list;
  }
  if (auto st = config::Set(*path, section, key, value); !st) return st;
  return DisplayValue(*path, section, key);
}

errors::Result<std::vector<std::string>> SplitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (ch == '\\') {
      if (++i >= text.size()) return errors::Fail(errors::New("trailing backslash"));
      if (text[i] != '\n') word += text[i];
    } else if (ch == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return errors::Fail(errors::New("unterminated quote"));
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (ch == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return errors::Fail(errors::New("unterminated quote"));
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() &&
            std::string_view("\\\"$`\n").find(text[i + 1]) != std::string_view::npos) {
          ++i;
          if (text[i] == '\n') continue;
        }
        word += text[i];
      }
    } else {
      word += ch;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

errors::Result<std::pair<std::string, std::vector<std::string>>> FindEditorPathAndArgs() {
  const char* env = std::getenv("EDITOR");
  std::string editor = env != nullptr && *env != '\0' ? env : std::string(kDefaultEditor);
  auto words = SplitShellWords(editor);
  if (!words) {
    return errors::Fail(
        errors::Errorf("Error parsing EDITOR string '%s': %w", editor, words.error()));
  }
  if (words->empty()) {
    return errors::Fail(errors::Errorf("Error parsing EDITOR string '%s': %w", editor,
                                       errors::New("no program named")));
  }
  auto path = process::LookPath(words->front());
  if (!path) {
    return errors::Fail(
        errors::Errorf("Unable to find editor on PATH %s: %w", words->front(), path.error()));
  }
  return std::pair{*path, std::vector<std::string>(words->begin() + 1, words->end())};
}

errors::Status EditConfigFn(const ctx::Context& c, cli::Context& cc) {
  auto path = GetConfigPath(c, cc);
  if (!path) return errors::Fail(path.error());
  auto editor = FindEditorPathAndArgs();
  if (!editor) return errors::Fail(editor.error());
  // The editor runs as a program with the file as its last argument: no
  // shell sees the path or the EDITOR text.
  process::Command cmd;
  cmd.name = editor->first;
  cmd.args = editor->second;
  cmd.args.push_back(*path);
  cmd.stdin_source = process::Stdin::Inherit();
  cmd.stdout_sink = process::Sink::Inherit();
  cmd.stderr_sink = process::Sink::Inherit();
  auto r = process::Run(c, cmd);
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Result<std::vector<std::string>> ListTeamNames(const ctx::Context& c,
                                                       const cli::Context& cc) {
  vdkui ui(c, cc);
  return ui.ListTeamNames();
}

void TabCompleteTeamNames(const ctx::Context& c, cli::Context& cc) {
  auto names = ListTeamNames(c, cc);
  if (!names || cc.NArg() > 0) return;
  // The names are data for the completion scripts, which quote them for
  // their shell: a name is printed as it is, and one that cannot be a
  // single line is not offered.
  std::string out;
  for (const std::string& n : *names) {
    if (n.empty() || n.find_first_of("\r\n") != std::string::npos) continue;
    out += n + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

errors::Status NotBuilt(const ctx::Context&, cli::Context& cc) {
  return errors::Fail(errors::Errorf("%s is not available in this build", cc.HelpName()));
}

}  // namespace vdk
