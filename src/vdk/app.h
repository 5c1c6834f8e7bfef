// The application: the command table and the settings of the command-line
// framework. Built once per command-line process by NewApp and run by main.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "errors/errors.h"

namespace vdk {

inline constexpr std::string_view kAppName = "vdk";
inline constexpr std::string_view kAppUsage = "Vardeko Client";
// The only command line that runs the helper service.
inline constexpr std::string_view kHelperServiceArg = "_helper_service";

// The application with the whole command table, sorted by name. With
// internal on, ssh and proxycommand gain the traffic flags and ssh-info is
// added; the program always passes it off.
cli::App NewApp(bool internal);

// The commands in the order the table gives them (before sorting).
std::vector<cli::Command> Commands(bool internal);

// The help of one command: NAME, USAGE (with the usage text under it),
// CATEGORY, DESCRIPTION and OPTIONS with every flag, hidden ones included.
void CommandHelp(std::ostream& out, const cli::Context& c);

// Errors and values made with the table.
const errors::Error& ErrNoEnrolledTeam();
const errors::Error& ErrNoTeamNameSpecified();
const errors::Error& ErrTeamNameEmpty();
const errors::Error& ErrNoConnectionSpecified();
const errors::Error& ErrConnectionNameEmpty();
const errors::Error& ErrServerNotResolved();
const errors::Error& ErrNoUserAccessMethods();
const errors::Error& ErrInvalidSessionLogForJSONFormat();
// Secret key names: one or more word characters, "-", "_" or ".".
inline constexpr std::string_view kSimpleNamePattern = R"(^[\w\-_.]+$)";
// The identity sources of `workload authenticate`; the last names two
// flags that may be given together.
const std::vector<std::string>& AllowedFlagCombinations();

}  // namespace vdk
