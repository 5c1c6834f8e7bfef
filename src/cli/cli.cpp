/*
 * Parses a command line level by level and runs the command it names. App::Run handles the
 * program's own flags, then RunCommand descends through subcommands, with a Context per level that
 * points to its parent. Flag values are stored under the flag's first name, whichever alias was
 * typed, with command-line values kept apart from those read from the environment. Lookups try the
 * command line, then the environment, then the default. Shell completion takes the same route but
 * prints candidates instead of running an action or reporting usage errors.
 */
#include "cli/cli.h"

#include <cstdlib>
#include <iostream>
#include <memory>

#include "internal/internal.h"
#include "text/sprintf.h"
#include "text/text.h"

namespace cli {
namespace {

// Where an argument list stops being flags for a parent command: at the
// first positional argument, so that it may name a subcommand.
enum class Stop { kNever, kAtPositional };

const Flag& VersionFlag() {
  static const Flag f{
      .Name = "version, v", .Usage = "print the version", .Kind = FlagKind::kSwitch};
  return f;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// The result points into the given vector, which must outlive it. The first match wins.
const Flag* FindIn(const std::vector<Flag>& flags, std::string_view name) {
  for (const Flag& f : flags) {
    for (const std::string& n : f.Names()) {
      if (n == name) return &f;
    }
  }
  return nullptr;
}

}  // namespace

// Splits at commas and drops blank parts: "version, v" gives "version" and "v". Callers take
// front() as the storage key without a check, so a flag needs at least one non-blank name.
std::vector<std::string> Flag::Names() const {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= Name.size()) {
    size_t comma = Name.find(',', start);
    std::string part = Trim(std::string_view(Name).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) out.push_back(std::move(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> Command::AllNames() const {
  std::vector<std::string> out{Name};
  if (!ShortName.empty()) out.push_back(ShortName);
  out.insert(out.end(), Aliases.begin(), Aliases.end());
  return out;
}

bool Command::HasName(std::string_view name) const {
  for (const std::string& n : AllNames()) {
    if (n == name) return true;
  }
  return false;
}

// The pointer refers to an element of Subcommands and is good as long as that vector is left
// unchanged.
const Command* Command::Find(std::string_view name) const {
  for (const Command& c : Subcommands) {
    if (c.HasName(name)) return &c;
  }
  return nullptr;
}

errors::Error Exit(std::string message, int code) {
  return errors::Make(ExitError{std::move(message), code});
}

errors::Error ExitNow(std::string message, int code) {
  return errors::Make(ExitError{std::move(message), code, true});
}

// Success is 0, an ExitError brings its own code, and other errors give 1.
int ExitCode(const errors::Status& st) {
  if (st) return 0;
  if (auto e = errors::As<ExitError>(st.error())) return e->Code;
  return 1;
}

Context::Context(const App* app, const Command* command, const Context* parent)
    : app_(app), command_(command), parent_(parent) {}

// The root context has no command and reports the program's own flags. For a command, the list
// holds just what it declares, without the implicit help flag.
const std::vector<Flag>& Context::Flags() const {
  static const std::vector<Flag> kAppFlags{HelpFlag(), VersionFlag()};
  return command_ != nullptr ? command_->Flags : kAppFlags;
}

const Flag* Context::Find(std::string_view name) const {
  if (const Flag* f = FindIn(Flags(), name)) return f;
  // Help works on commands that do not declare it. The temporary list is used for the name test
  // alone; the pointer returned is to the lasting flag object.
  if (command_ != nullptr && FindIn({HelpFlag()}, name)) return &HelpFlag();
  return nullptr;
}

std::string Context::String(std::string_view name) const {
  const Flag* f = Find(name);
  if (f == nullptr) return "";
  const std::string key = f->Names().front();
  if (auto it = given_.find(key); it != given_.end() && !it->second.empty()) {
    // The last value wins when there are several.
    return it->second.back();
  }
  if (auto it = from_env_.find(key); it != from_env_.end()) return it->second;
  return f->Value;
}

bool Context::Bool(std::string_view name) const {
  const Flag* f = Find(name);
  if (f == nullptr || !f->IsSwitch()) return false;
  const std::string key = f->Names().front();
  std::optional<std::string> v;
  if (auto it = given_.find(key); it != given_.end() && !it->second.empty()) {
    v = it->second.back();
  } else if (auto it = from_env_.find(key); it != from_env_.end()) {
    v = it->second;
  }
  // With no value from either source, a kSwitchTrue flag is on and a plain switch is off.
  if (!v) return f->Kind == FlagKind::kSwitchTrue;
  // Values were checked when they were taken.
  return internal::ParseBool(*v).value_or(false);
}

std::vector<std::string> Context::StringSlice(std::string_view name) const {
  const Flag* f = Find(name);
  if (f == nullptr) return {};
  const std::string key = f->Names().front();
  if (auto it = given_.find(key); it != given_.end()) return it->second;
  if (auto it = from_env_.find(key); it != from_env_.end()) {
    if (f->Kind != FlagKind::kRepeatable) return {it->second};
    // A list from one variable is written with commas.
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
      size_t comma = it->second.find(',', start);
      // Without a further comma, npos - start is still larger than what remains, so substr takes
      // the tail. Blank items are kept, unlike in Flag::Names: "a, b,,c" gives "a", "b", "" and
      // "c".
      out.push_back(Trim(std::string_view(it->second).substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  if (!f->Value.empty()) return {f->Value};
  return {};
}

// A default value does not count as set, but a value from the environment does, so a variable can
// satisfy a required flag.
bool Context::IsSet(std::string_view name) const {
  const Flag* f = Find(name);
  if (f == nullptr) return false;
  const std::string key = f->Names().front();
  return given_.contains(key) || from_env_.contains(key);
}

// Follows the parser's rules: switches must hold a valid boolean, repeatable flags gain a value,
// and other flags have theirs replaced.
errors::Status Context::Set(std::string_view name, std::string_view value) {
  const Flag* f = Find(name);
  if (f == nullptr) return errors::Fail(errors::Errorf("no such flag -%s", name));
  if (f->IsSwitch() && !internal::ParseBool(value)) {
    return errors::Fail(
        errors::Errorf("invalid boolean value %q for -%s: parse error", value, name));
  }
  auto& values = given_[f->Names().front()];
  if (f->Kind != FlagKind::kRepeatable) values.clear();
  values.emplace_back(value);
  return {};
}

// Walks up the parents to the program's name, so a nested command reads like "app group item".
std::string Context::HelpName() const {
  if (command_ == nullptr) return app_->Name;
  std::string parent = parent_ != nullptr ? parent_->HelpName() : app_->Name;
  return parent + " " + command_->Name;
}

std::ostream& App::Out() const { return Writer != nullptr ? *Writer : std::cout; }
terminal::Writer App::Err() const {
  return ErrWriter != nullptr ? terminal::Writer::On(*ErrWriter).Masking() : terminal::Stderr();
}

// Prints only ExitErrors that carry a message. Other errors pass silently here and remain for the
// caller to report.
void App::HandleExitCoder(const errors::Error& err) const {
  auto e = errors::As<ExitError>(err);
  if (e == nullptr || e->Message.empty()) return;
  // Exit messages can hold texts from outside (a service's refusal, a typed
  // argument): escaped as every printer of the program escapes them.
  (void)Err().Printf("%s\n", e->Message);
}

// Parses flags for one level; with Stop::kAtPositional it returns at the
// first positional argument, leaving it and the rest in *rest.
static errors::Status ParseArgs(
    const std::vector<Flag>& flags, const std::vector<std::string>& args, Stop stop,
    std::vector<std::string>* positional, std::vector<std::string>* rest,
    std::map<std::string, std::vector<std::string>, std::less<>>& given) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after "--" is positional. This holds in the kAtPositional mode too, where rest
      // then stays empty and no subcommand is looked up.
      positional->insert(positional->end(), args.begin() + i + 1, args.end());
      return {};
    }
    // A lone "-" and the empty string count as positional arguments.
    if (a.size() < 2 || a[0] != '-') {
      if (stop == Stop::kAtPositional) {
        rest->assign(args.begin() + i, args.end());
        return {};
      }
      positional->push_back(a);
      continue;
    }
    // One dash and two mean the same, whatever the length of the name. "---x", "-=x" and the like
    // are syntax errors.
    std::string_view body = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return errors::Fail(errors::Errorf("bad flag syntax: %s", a));
    }
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    const Flag* f = FindIn(flags, name);
    if (f == nullptr) {
      return errors::Fail(errors::Errorf("flag provided but not defined: -%s", name));
    }
    std::string value;
    if (f->IsSwitch()) {
      // A switch does not consume the next argument: "--flag false" turns it on and leaves "false"
      // positional, while "--flag=false" turns it off.
      value = eq == std::string_view::npos ? "true" : std::string(body.substr(eq + 1));
      if (!internal::ParseBool(value)) {
        return errors::Fail(
            errors::Errorf("invalid boolean value %q for -%s: parse error", value, name));
      }
    } else if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it stands, even if it starts with a dash.
      value = args[++i];
    } else {
      return errors::Fail(errors::Errorf("flag needs an argument: -%s", name));
    }
    auto& values = given[f->Names().front()];
    // A repeated flag keeps its latest value, unless it is repeatable and collects them in order.
    if (f->Kind != FlagKind::kRepeatable) values.clear();
    values.push_back(std::move(value));
  }
  return {};
}

// Reads flags and positional arguments in any mixture, then fills in variables for flags that were
// not given. With Stop::kNever nothing is put in rest.
errors::Status App::Parse(Context& ctx, const std::vector<Flag>& flags,
                          std::vector<std::string> args) const {
  std::vector<std::string> rest;
  auto st = ParseArgs(flags, args, Stop::kNever, &ctx.args_, &rest, ctx.given_);
  if (!st) return st;
  for (const Flag& f : flags) {
    if (f.EnvVar.empty()) continue;
    const std::string key = f.Names().front();
    if (ctx.given_.contains(key)) continue;
    const char* v = std::getenv(f.EnvVar.c_str());
    if (v == nullptr) continue;
    if (f.IsSwitch() && !internal::ParseBool(v)) {
      return errors::Fail(errors::Errorf("could not parse %q as bool value from env %s for flag %s",
                                         v, f.EnvVar, key));
    }
    ctx.from_env_[key] = v;
  }
  return {};
}

void App::Complete(const Context& ctx, const std::vector<Command>& cmds,
                   const std::vector<Flag>& flags, std::string_view last) const {
  std::ostream& out = Out();
  // For "--ve" the root level offers "--version". One-letter names are offered with a single dash.
  if (!last.empty()) {
    // The word being typed is a flag: offer the flags it may start.
    for (const Flag& f : flags) {
      if (f.Hidden) continue;
      for (const std::string& n : f.Names()) {
        std::string typed = (n.size() == 1 ? "-" : "--") + n;
        if (typed.starts_with(last)) out << typed << "\n";
      }
    }
    return;
  }
  if (ctx.command() != nullptr && ctx.command()->BashComplete) {
    // The callback takes a mutable Context. The cast is valid because the contexts passed in by
    // Run and RunCommand are not const objects.
    ctx.command()->BashComplete(const_cast<Context&>(ctx));
    return;
  }
  if (ctx.NArg() > 0) return;
  for (const Command& c : cmds) {
    if (c.Hidden) continue;
    out << c.Name << "\n";
  }
  // Run handles "help" itself, so it is absent from Commands and is added at the root level alone.
  if (ctx.command() == nullptr) out << "help\n";
}

// Follows the names down the command tree and prints help for the last one. names must not be
// empty, since the last context is used without a check; Run calls this only when a name follows
// "help".
errors::Status App::ShowCommandHelpByName(Context& root,
                                          const std::vector<std::string>& names) const {
  // Each level's context must outlive its children's.
  std::vector<std::unique_ptr<Context>> chain;
  const std::vector<Command>* level = &Commands;
  const Command* found = nullptr;
  for (const std::string& name : names) {
    found = nullptr;
    for (const Command& c : *level) {
      if (c.HasName(name)) found = &c;
    }
    if (found == nullptr) {
      auto err = Exit(text::Sprintf("No help topic for '%v'", name), 3);
      HandleExitCoder(err);
      return errors::Fail(err);
    }
    chain.push_back(
        std::make_unique<Context>(this, found, chain.empty() ? &root : chain.back().get()));
    level = &found->Subcommands;
  }
  const Context& cc = *chain.back();
  if (!found->Subcommands.empty() && !found->Action) {
    WriteSubcommandHelp(Out(), cc);
  } else if (CommandHelp) {
    CommandHelp(Out(), cc);
  } else {
    WriteCommandHelp(Out(), cc);
  }
  return {};
}

// Runs one level and calls itself for a named subcommand. The Context lives on this call's stack,
// and the child's pointer to it holds because the child finishes first.
errors::Status App::RunCommand(const Command& cmd, Context& parent, std::vector<std::string> args,
                               bool completing) const {
  Context c(this, &cmd, &parent);
  std::vector<Flag> flags = cmd.Flags;
  // Added last, so a flag of the same name declared by the command is found first.
  flags.push_back(HelpFlag());

  std::string last;
  // The half-typed flag is set aside, because parsing something like "--ver" would fail as
  // undefined.
  if (completing && !args.empty() && args.back().starts_with("-")) {
    last = args.back();
    args.pop_back();
  }

  auto show_help = [&] {
    if (!cmd.Subcommands.empty() && !cmd.Action) {
      WriteSubcommandHelp(Out(), c);
    } else if (CommandHelp) {
      CommandHelp(Out(), c);
    } else {
      WriteCommandHelp(Out(), c);
    }
  };
  auto usage_error = [&](const errors::Error& err) -> errors::Status {
    // A broken line during completion yields no candidates, since error text would end up among
    // them.
    if (completing) return {};
    Out() << "Incorrect Usage: " << err.Message() << "\n\n";
    show_help();
    return errors::Fail(err);
  };

  std::vector<std::string> rest;
  if (!cmd.Subcommands.empty()) {
    auto st = ParseArgs(flags, args, Stop::kAtPositional, &c.args_, &rest, c.given_);
    if (!st) return usage_error(st.error());
    if (!rest.empty()) {
      if (const Command* sub = cmd.Find(rest.front())) {
        // The word being typed goes back to the end, where the subcommand's own call expects to
        // find it.
        if (!last.empty()) rest.push_back(last);
        return RunCommand(*sub, c, {rest.begin() + 1, rest.end()}, completing);
      }
    }
    // No subcommand named: the rest belongs to this command.
    rest.insert(rest.begin(), c.args_.begin(), c.args_.end());
    c.args_.clear();
    // The second parse starts with no given values, so those from the first pass are kept aside
    // and merged back afterwards.
    auto saved = c.given_;
    c.given_.clear();
    if (auto st2 = Parse(c, flags, rest); !st2) return usage_error(st2.error());
    for (auto& [k, v] : saved) {
      auto& dst = c.given_[k];
      // Earlier values go in front to restore the typed order: "--tag a x --tag b" on a repeatable
      // flag gives "a", "b", and for other flags String still picks the later one.
      dst.insert(dst.begin(), v.begin(), v.end());
    }
  } else if (auto st = Parse(c, flags, args); !st) {
    return usage_error(st.error());
  }

  if (completing) {
    Complete(c, cmd.Subcommands, flags, last);
    return {};
  }
  // Tested before the required flags, so help can be read without supplying them.
  if (c.Bool("help")) {
    show_help();
    return {};
  }
  // Every missing required flag is named at once, so one retry can fix them all.
  std::string missing;
  size_t n_missing = 0;
  for (const Flag& f : cmd.Flags) {
    if (!f.Required || c.IsSet(f.Names().front())) continue;
    if (n_missing++ > 0) missing += ", ";
    missing += f.Names().front();
  }
  if (n_missing > 0) {
    show_help();
    auto err = errors::Errorf(
        n_missing == 1 ? "Required flag %q not set" : "Required flags %q not set", missing);
    (void)Err().Printf("%s\n", err.Message());
    return errors::Fail(err);
  }
  // A pure group command cannot act on leftover words: an unknown word is an error with code 3,
  // and no word at all shows the help.
  if (!cmd.Action) {
    if (c.NArg() > 0 && !cmd.Subcommands.empty()) {
      auto err = Exit(text::Sprintf("No help topic for '%v'", c.Arg(0)), 3);
      HandleExitCoder(err);
      return errors::Fail(err);
    }
    show_help();
    return {};
  }
  auto st = cmd.Action(c);
  if (!st) {
    // A custom handler replaces the default printing, but the error is returned either way and
    // still decides the exit code.
    if (ExitErrHandler) {
      ExitErrHandler(c, st.error());
    } else {
      HandleExitCoder(st.error());
    }
  }
  return st;
}

errors::Status App::Run(const std::vector<std::string>& in) {
  // Drops the program name; an empty list is accepted and leads to the program's help.
  std::vector<std::string> args(in.begin() + (in.empty() ? 0 : 1), in.end());
  bool completing = false;
  // The completion marker counts only as the last argument and is removed before any parsing.
  if (EnableBashCompletion && !args.empty() && args.back() == kCompletionFlag) {
    completing = true;
    args.pop_back();
  }
  Context root(this, nullptr, nullptr);
  const std::vector<Flag> app_flags{HelpFlag(), VersionFlag()};
  std::string last;
  if (completing && !args.empty() && args.back().starts_with("-")) {
    last = args.back();
    args.pop_back();
  }
  std::vector<std::string> rest;
  // Stops at the command name, so flags after it are left for that command to parse.
  auto st = ParseArgs(app_flags, args, Stop::kAtPositional, &root.args_, &rest, root.given_);
  if (!st) {
    if (completing) return {};
    Out() << "Incorrect Usage. " << st.error().Message() << "\n\n";
    WriteAppHelp(Out(), *this);
    return st;
  }
  if (rest.empty() || completing) {
    if (completing && !rest.empty()) {
      for (const Command& c : Commands) {
        if (c.HasName(rest.front())) {
          if (!last.empty()) rest.push_back(last);
          return RunCommand(c, root, {rest.begin() + 1, rest.end()}, true);
        }
      }
      // An unknown command has nothing to complete, and that is not an error.
      return {};
    }
    if (completing) {
      Complete(root, Commands, app_flags, last);
      return {};
    }
    // Help wins when both switches are given.
    if (root.Bool("version") && !root.Bool("help")) {
      Out() << text::Sprintf("%v version %v\n", Name, Version);
      return {};
    }
    WriteAppHelp(Out(), *this);
    return {};
  }
  if (root.Bool("help")) {
    WriteAppHelp(Out(), *this);
    return {};
  }
  if (root.Bool("version")) {
    Out() << text::Sprintf("%v version %v\n", Name, Version);
    return {};
  }
  const std::string& name = rest.front();
  // Tested before Commands, so a command declared under either name is not reached from here.
  if (name == "help" || name == "h") {
    if (rest.size() < 2) {
      WriteAppHelp(Out(), *this);
      return {};
    }
    return ShowCommandHelpByName(root, {rest.begin() + 1, rest.end()});
  }
  for (const Command& c : Commands) {
    if (c.HasName(name)) return RunCommand(c, root, {rest.begin() + 1, rest.end()}, false);
  }
  auto err = Exit(text::Sprintf("No help topic for '%v'", name), 3);
  HandleExitCoder(err);
  return errors::Fail(err);
}

}  // namespace cli
