// The help of one command, and the error values made with the table.
#include "text/sprintf.h"
#include "vdk/app.h"

namespace vdk {

void CommandHelp(std::ostream& out, const cli::Context& c) {
  constexpr std::string_view kIndent = "   ";
  const cli::Command& cmd = *c.command();
  // Every command accepts --help, so every command has options.
  std::vector<cli::Flag> flags = cmd.Flags;
  flags.push_back(cli::HelpFlag());
  out << "NAME:\n" << kIndent << c.HelpName() << " - " << cmd.Usage << "\n\n";
  out << "USAGE:\n"
      << kIndent << c.HelpName() << " [command options] "
      << (cmd.ArgsUsage.empty() ? "[arguments...       ]" : cmd.ArgsUsage) << "\n";
  if (!cmd.UsageText.empty()) out << "\n" << kIndent << cmd.UsageText << "\n";
  if (!cmd.Category.empty()) out << "\nCATEGORY:\n" << kIndent << cmd.Category << "\n";
  if (!cmd.Description.empty()) out << "\nDESCRIPTION:\n" << kIndent << cmd.Description << "\n";
  out << "\nOPTIONS:\n";
  cli::WriteFlags(out, flags);
  out.flush();
}

const errors::Error& ErrNoEnrolledTeam() {
  static const errors::Error e = errors::New(
      "you are not currently enrolled in any teams. Please run 'vdk enroll' to enroll in your "
      "team");
  return e;
}

const errors::Error& ErrNoTeamNameSpecified() {
  static const errors::Error e =
      errors::New(text::Sprintf("no team specified, use --%s or set %s", "team", "VDK_TEAM"));
  return e;
}

const errors::Error& ErrTeamNameEmpty() {
  static const errors::Error e = errors::New("team name is empty");
  return e;
}

const errors::Error& ErrNoConnectionSpecified() {
  static const errors::Error e =
      errors::New(text::Sprintf("no workload connection specified, use --%s", "connection"));
  return e;
}

const errors::Error& ErrConnectionNameEmpty() {
  static const errors::Error e = errors::New("workload connection name is empty");
  return e;
}

const errors::Error& ErrServerNotResolved() {
  static const errors::Error e = errors::New("target server could not be resolved");
  return e;
}

const errors::Error& ErrNoUserAccessMethods() {
  static const errors::Error e = errors::New("no user access methods available for the target");
  return e;
}

const errors::Error& ErrInvalidSessionLogForJSONFormat() {
  static const errors::Error e = errors::New(
      "unexpected session recording data, JSON format only supports exporting ssh connection "
      "logs");
  return e;
}

}  // namespace vdk
