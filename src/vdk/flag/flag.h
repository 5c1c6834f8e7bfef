// The command-line flags that several commands share, and the helpers that
// turn some of their values into structured inputs for the listing commands
// and the output printer: the output format, the column list and the label
// selector. The command table copies these definitions into its commands;
// the helpers read the parsed command context. Safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "errors/errors.h"
#include "labels/labels.h"

namespace vdk::flag {

inline constexpr std::string_view SudoDisplayLongName = "sudo-display-name";
inline constexpr std::string_view SudoDisplayShortName = "sudo";

// Repeatable text.
cli::Flag ProjectName();  // --project
cli::Flag Project();      // --project, -p
cli::Flag SecretKey();
cli::Flag SecretValue();  // carries a secret
cli::Flag LocalPortForward();
cli::Flag RemotePortForward();
// Switches.
cli::Flag Force();
cli::Flag ForceTTY();
cli::Flag IncludePendingCheckin();
cli::Flag ViaURLHandler();
cli::Flag ServerAccountPasswordOnly();
cli::Flag WorkloadIdentityAWS();
cli::Flag RawOutput();
cli::Flag PrintTrafficInternal();
cli::Flag LogTrafficTextInternal();
// Text.
cli::Flag Team();
cli::Flag Instance();
cli::Flag Account();
cli::Flag ConfigFile();
cli::Flag TokenFile();
cli::Flag ResourceGroup();
cli::Flag SecretPath();
cli::Flag SecretID();
cli::Flag SecretFolderID();
cli::Flag ParentFolderID();
cli::Flag SecretName();
cli::Flag SecretFolderPath();
cli::Flag SecretFolderName();
cli::Flag SecretDescription();
cli::Flag SecretNewName();
cli::Flag SecretFolderNewName();
cli::Flag Selector();
cli::Flag Columns();
cli::Flag FileName();
cli::Flag LogTrafficInternal();
cli::Flag RemoteCommand();
cli::Flag SudoDisplayName();
cli::Flag UserAccessMethod();
cli::Flag CheckinResourceType();
cli::Flag CheckinResourceID();
cli::Flag CheckoutResourceType();
cli::Flag ADAccount();
cli::Flag ADDomain();
cli::Flag SaaSAppName();
cli::Flag SaaSAppInstanceID();
cli::Flag SaaSAccountName();
cli::Flag SaaSAccountID();
cli::Flag SaaSAccountUsername();
cli::Flag SaaSNewPassword();  // carries a secret
cli::Flag ServerAccountServer();
cli::Flag ServerAccountName();
cli::Flag WorkloadTeam();
cli::Flag WorkloadConnectionName();
cli::Flag WorkloadRoleHint();
cli::Flag WorkloadIdentityJWT();
cli::Flag WorkloadIdentityAPIKey();
cli::Flag WorkloadIdentityAWSProfile();
cli::Flag WorkloadRole();
cli::Flag Output();

// The printer's flags, in order: output, columns, raw.
std::vector<cli::Flag> OutputFlags();

enum class OutputFormat { kDefault = 0, kDescribe = 1, kJSON = 2 };

// The format named by --output, case-insensitively; default without a
// context or with an empty flag. Fails with "unknown output format: %s"
// (the value as typed).
errors::Result<OutputFormat> ParseOutput(const cli::Context* c);

// The --columns text split at every comma (blanks kept), each name at its
// first occurrence only; empty for an empty flag. Never fails.
std::vector<std::string> ParseColumns(const cli::Context& c);

// The selector of --selector; the empty selector (everything) when the flag
// is empty. Fails with "the provided selector %q is not valid: %v".
errors::Result<labels::Selector> ParseSelector(const cli::Context& c);

// ParseSelector, plus one requirement per flag of flag_to_key (flag name to
// label key) that has values. Fails when the selector already names such a
// key ("conflicting flag '%s' and selector '%s'"), or with the values' error.
errors::Result<labels::Selector> ParseSelectorWithFlags(
    const cli::Context& c, const std::map<std::string, std::string>& flag_to_key);

// The keys that the selector's requirements name.
std::vector<std::string> SelectorToRequirementKeys(const labels::Selector& s);

// key=value for one value, key in (values) for several. Fails when a value
// breaks the label value rules, or when there is none.
errors::Result<labels::Requirement> RequirementFromValues(const std::vector<std::string>& values,
                                                          std::string_view key);

}  // namespace vdk::flag
