// The command-line framework: a fixed tree of commands with typed flags,
// parsed from the process arguments, with help and version output, a
// completion mode for shells, and exit errors that carry a process exit
// code back to main. The program builds one App at start (vdk::NewApp) and
// runs it once on the main thread; nothing here is shared between threads.
//
// Parsing rules:
// - "--name value", "--name=value", "-n value" and "-name" (one or two
//   dashes for any name); a switch takes no separate value ("--x=false");
// - flags may come before or after positional arguments; "--" ends the
//   flags and everything after it is positional; "-" alone is positional;
// - the first positional argument of a command with subcommands that names
//   one of them (name, short name or alias) selects it;
// - a flag with an environment variable takes the variable's value when the
//   flag is not on the command line; a variable that is set, even to the
//   empty text, counts as given;
// - a last argument "--generate-bash-completion" switches to completion
//   mode: candidates are printed instead of running the command.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "terminal/writer.h"

namespace cli {

// The hidden trigger of completion mode.
inline constexpr std::string_view kCompletionFlag = "--generate-bash-completion";

enum class FlagKind {
  kText,        // one value, with a default
  kSwitch,      // false unless given
  kSwitchTrue,  // true unless given as false
  kRepeatable,  // text that may be given several times, kept in order
};

struct Flag {
  // The names in one text separated by commas, blanks after a comma
  // ignored: "output, o" is --output and -o.
  std::string Name{};
  std::string Usage{};
  FlagKind Kind = FlagKind::kText;
  std::string Value{};   // default of a text flag
  std::string EnvVar{};  // read when the flag is not on the command line
  bool Required = false;
  bool Hidden = false;
  bool TakesFile = false;

  // Name split into its names, first the long one.
  std::vector<std::string> Names() const;
  bool IsSwitch() const { return Kind == FlagKind::kSwitch || Kind == FlagKind::kSwitchTrue; }
};

class App;
struct Command;

// What an action sees of one parsed command: its flag values and its
// positional arguments. Flag values are read only from the command's own
// flags (a parent's flags are not searched).
class Context {
 public:
  Context(const App* app, const Command* command, const Context* parent);

  // The value of a text flag: the command line's, else the environment's,
  // else the default. The last value of a repeatable flag. Empty for a name
  // the command does not have.
  std::string String(std::string_view name) const;
  // The value of a switch; false for a name the command does not have.
  bool Bool(std::string_view name) const;
  // Every value of a repeatable flag in order (or the one value of a text
  // flag that has one).
  std::vector<std::string> StringSlice(std::string_view name) const;
  // Whether the flag was given on the command line or by its environment
  // variable.
  bool IsSet(std::string_view name) const;
  // Gives the flag this value as if it had been typed, so later readers see
  // it. Fails with "no such flag -<name>" for a name the command lacks, or
  // with the switch's parse error.
  errors::Status Set(std::string_view name, std::string_view value);

  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th positional argument, or empty.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  const App& app() const { return *app_; }
  // The command being run; null at the application level.
  const Command* command() const { return command_; }
  const Context* parent() const { return parent_; }
  // The program name followed by the command words ("vdk config edit").
  std::string HelpName() const;

 private:
  friend class App;
  const Flag* Find(std::string_view name) const;
  const std::vector<Flag>& Flags() const;

  const App* app_;
  const Command* command_;
  const Context* parent_;
  std::vector<std::string> args_;
  // Values typed or set, by the flag's first name.
  std::map<std::string, std::vector<std::string>, std::less<>> given_;
  // Values taken from the environment, by the flag's first name.
  std::map<std::string, std::string, std::less<>> from_env_;
};

using ActionFunc = std::function<errors::Status(Context&)>;
using CompleteFunc = std::function<void(Context&)>;

struct Command {
  std::string Name{};
  std::string ShortName{};
  std::vector<std::string> Aliases{};
  std::string Usage{};      // one line, in listings and the help's NAME section
  std::string UsageText{};  // printed under the usage line of the help
  std::string ArgsUsage{};  // printed in place of "[arguments...       ]"
  std::string Category{};
  std::string Description{};
  bool Hidden = false;
  std::vector<Flag> Flags{};
  std::vector<Command> Subcommands{};
  ActionFunc Action{};          // empty: the command only groups its subcommands
  CompleteFunc BashComplete{};  // empty: subcommand names are offered

  // Name, short name and aliases.
  std::vector<std::string> AllNames() const;
  bool HasName(std::string_view name) const;
  // The subcommand of that name, or null.
  const Command* Find(std::string_view name) const;
};

// An error that ends the process with its own code. Message may be empty,
// in which case nothing is written.
struct ExitError {
  std::string Message{};
  int Code = 1;
  // Set for an exit that stands for ending the process on the spot: the
  // layers it passes on its way to main add nothing (no logging).
  bool Immediate = false;
  std::string Error() const { return Message; }
};

// An exit error with this message and code.
errors::Error Exit(std::string message, int code);
// The same, marked Immediate.
errors::Error ExitNow(std::string message, int code);

// The exit code for the result of App::Run: 0 for success, the code of the
// exit error inside err, else 1.
int ExitCode(const errors::Status& st);

class App {
 public:
  std::string Name;
  std::string Usage;
  std::string Version;
  bool EnableBashCompletion = false;
  std::vector<Command> Commands;
  // Called with the error of an action (never with success); writes what
  // the user is to see. The default writes exit errors as HandleExitCoder
  // does.
  std::function<void(Context&, const errors::Error&)> ExitErrHandler;
  std::ostream* Writer = nullptr;     // standard output when null
  std::ostream* ErrWriter = nullptr;  // standard error when null
  // The command help layout; the application's and a parent's help have a
  // fixed layout of their own.
  std::function<void(std::ostream&, const Context&)> CommandHelp;

  // Runs the application on args (program name first). Returns the action's
  // error, an exit error (unknown command: code 3), a usage error (already
  // reported on the writer), or success. Never ends the process.
  errors::Status Run(const std::vector<std::string>& args);

  // Writes the message of the exit error inside err, control characters
  // escaped (text::EscapeNonGraphic), and a line end, to the error writer;
  // nothing when the message is empty or err holds none.
  void HandleExitCoder(const errors::Error& err) const;

  std::ostream& Out() const;
  // The error writer as the one writer of text meant for a person: what
  // reaches it is our own text or escaped outside text, with the user part
  // of every URL in it masked (terminal::Writer::Masking).
  terminal::Writer Err() const;

 private:
  friend class Context;
  // Parses args into ctx's flags and positionals; the flag errors' texts
  // are those of the usage message.
  errors::Status Parse(Context& ctx, const std::vector<Flag>& flags,
                       std::vector<std::string> args) const;
  errors::Status RunCommand(const Command& cmd, Context& parent, std::vector<std::string> args,
                            bool completing) const;
  void Complete(const Context& ctx, const std::vector<Command>& cmds,
                const std::vector<Flag>& flags, std::string_view last) const;
  // "help a b": the help of command a's subcommand b.
  errors::Status ShowCommandHelpByName(Context& root, const std::vector<std::string>& names) const;
};

// Help output (help.cpp).
// The application's help: name, usage, version, visible commands, options.
void WriteAppHelp(std::ostream& out, const App& app);
// The help of a command that has subcommands: its visible subcommands.
void WriteSubcommandHelp(std::ostream& out, const Context& ctx);
// The default one-command help (the App's CommandHelp replaces it).
void WriteCommandHelp(std::ostream& out, const Context& ctx);
// The one-line rendering of a flag in help: names, then a tab, the usage,
// default and environment variable.
std::string FlagLine(const Flag& f);
// Every flag, hidden ones included, one line each, aligned.
void WriteFlags(std::ostream& out, const std::vector<Flag>& flags);
// The flag every command accepts: "help, h".
const Flag& HelpFlag();
// Writes rows of tab-separated cells with each column padded to its widest
// cell plus padding blanks (the last cell of a row is not padded).
void WriteAligned(std::ostream& out, const std::vector<std::string>& rows, std::string_view indent,
                  size_t padding);

}  // namespace cli
