// Help output: the application's help, a parent command's list of
// subcommands, and the default help of one command.
#include <algorithm>

#include "cli/cli.h"
#include "text/sprintf.h"

namespace cli {
namespace {

constexpr std::string_view kIndent = "   ";

std::string CommandNames(const Command& c) {
  std::string out;
  for (const std::string& n : c.AllNames()) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

void WriteCommandList(std::ostream& out, const std::vector<Command>& cmds, bool with_help) {
  std::vector<std::string> rows;
  for (const Command& c : cmds) {
    if (c.Hidden) continue;
    rows.push_back(CommandNames(c) + "\t" + c.Usage);
  }
  if (with_help) rows.push_back("help, h\tShows a list of commands or help for one command");
  WriteAligned(out, rows, kIndent, 2);
}

void WriteFlagList(std::ostream& out, const std::vector<Flag>& flags, bool with_hidden) {
  std::vector<std::string> rows;
  for (const Flag& f : flags) {
    if (f.Hidden && !with_hidden) continue;
    rows.push_back(FlagLine(f));
  }
  WriteAligned(out, rows, kIndent, 2);
}

}  // namespace

const Flag& HelpFlag() {
  static const Flag f{.Name = "help, h", .Usage = "show help", .Kind = FlagKind::kSwitch};
  return f;
}

std::string FlagLine(const Flag& f) {
  std::string names;
  for (const std::string& n : f.Names()) {
    if (!names.empty()) names += ", ";
    names += (n.size() == 1 ? "-" : "--") + n;
    if (!f.IsSwitch()) names += " value";
  }
  std::string usage = f.Usage;
  auto add = [&usage](std::string_view part) {
    if (!usage.empty()) usage += ' ';
    usage += part;
  };
  if (f.Kind == FlagKind::kText && !f.Value.empty()) {
    add(text::Sprintf("(default: %q)", f.Value));
  }
  if (f.Kind == FlagKind::kSwitchTrue) add("(default: true)");
  if (f.Kind == FlagKind::kRepeatable) add("(accepts multiple inputs)");
  if (!f.EnvVar.empty()) add("[$" + f.EnvVar + "]");
  return names + "\t" + usage;
}

void WriteAligned(std::ostream& out, const std::vector<std::string>& rows, std::string_view indent,
                  size_t padding) {
  // Two columns: the first cell ends at a row's first tab; the rest of the
  // row (which may hold tabs and line breaks of its own) is written as is.
  size_t width = 0;
  for (const std::string& r : rows) {
    size_t tab = r.find('\t');
    if (tab != std::string::npos) width = std::max(width, tab);
  }
  for (const std::string& r : rows) {
    out << indent;
    size_t tab = r.find('\t');
    if (tab == std::string::npos) {
      out << r << "\n";
      continue;
    }
    std::string_view rest = std::string_view(r).substr(tab + 1);
    out << std::string_view(r).substr(0, tab);
    if (!rest.empty()) out << std::string(width - tab + padding, ' ') << rest;
    out << "\n";
  }
}

void WriteAppHelp(std::ostream& out, const App& app) {
  out << "NAME:\n" << kIndent << app.Name << " - " << app.Usage << "\n\n";
  out << "USAGE:\n"
      << kIndent << app.Name << " [global options] command [command options] [arguments...]\n\n";
  if (!app.Version.empty()) out << "VERSION:\n" << kIndent << app.Version << "\n\n";
  out << "COMMANDS:\n";
  WriteCommandList(out, app.Commands, true);
  out << "\nGLOBAL OPTIONS:\n";
  WriteFlagList(
      out,
      {HelpFlag(),
       Flag{.Name = "version, v", .Usage = "print the version", .Kind = FlagKind::kSwitch}},
      false);
  out.flush();
}

void WriteSubcommandHelp(std::ostream& out, const Context& ctx) {
  const Command& c = *ctx.command();
  out << "NAME:\n" << kIndent << ctx.HelpName() << " - " << c.Usage << "\n\n";
  out << "USAGE:\n" << kIndent << ctx.HelpName() << " command [command options] [arguments...]\n\n";
  out << "COMMANDS:\n";
  WriteCommandList(out, c.Subcommands, false);
  out << "\nOPTIONS:\n";
  std::vector<Flag> flags = c.Flags;
  flags.push_back(HelpFlag());
  WriteFlagList(out, flags, false);
  out.flush();
}

void WriteCommandHelp(std::ostream& out, const Context& ctx) {
  const Command& c = *ctx.command();
  out << "NAME:\n" << kIndent << ctx.HelpName() << " - " << c.Usage << "\n\n";
  out << "USAGE:\n"
      << kIndent << ctx.HelpName() << " [command options] "
      << (c.ArgsUsage.empty() ? "[arguments...]" : c.ArgsUsage) << "\n\n";
  out << "OPTIONS:\n";
  std::vector<Flag> flags = c.Flags;
  flags.push_back(HelpFlag());
  WriteFlagList(out, flags, false);
  out.flush();
}

// Exposed for the program's own command layout.
void WriteFlags(std::ostream& out, const std::vector<Flag>& flags) {
  WriteFlagList(out, flags, true);
}

}  // namespace cli
