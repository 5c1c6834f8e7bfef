#include "vdk/flag/flag.h"

#include <algorithm>
#include <set>

#include "internal/internal.h"
#include "text/sprintf.h"

namespace vdk::flag {

cli::Flag ProjectName() {
  return {.Name = "project", .Usage = "Filter by project name", .Kind = cli::FlagKind::kRepeatable};
}
cli::Flag Project() {
  return {
      .Name = "project, p", .Usage = "Filter by project name", .Kind = cli::FlagKind::kRepeatable};
}
cli::Flag SecretKey() {
  return {.Name = "key",
          .Usage = "The key of a value within a secret",
          .Kind = cli::FlagKind::kRepeatable};
}
cli::Flag SecretValue() {
  return {.Name = "value",
          .Usage = "The value associated with a given key within a secret",
          .Kind = cli::FlagKind::kRepeatable};
}
cli::Flag LocalPortForward() {
  return {.Name = "local-port-forward,L",
          .Usage = "Forward a local port to a remote address (optional)",
          .Kind = cli::FlagKind::kRepeatable};
}
cli::Flag RemotePortForward() {
  return {.Name = "remote-port-forward,R",
          .Usage = "Forward a remote listener to a local address (optional)",
          .Kind = cli::FlagKind::kRepeatable};
}
cli::Flag Force() {
  return {.Name = "force",
          .Usage = "Force an action to happen without interaction",
          .Kind = cli::FlagKind::kSwitch};
}
cli::Flag ForceTTY() {
  return {.Name = "tty,t",
          .Usage =
              "Force pseudo-TTY allocation for the remote command, needed for interactive commands "
              "like vim or sudo (optional)",
          .Kind = cli::FlagKind::kSwitch};
}
cli::Flag IncludePendingCheckin() {
  return {.Name = "include-pending-checkin",
          .Usage = "Include checked out resources that are in the check-in process ",
          .Kind = cli::FlagKind::kSwitch};
}
cli::Flag ViaURLHandler() {
  return {.Name = "via-url-handler", .Kind = cli::FlagKind::kSwitch, .Hidden = true};
}
cli::Flag ServerAccountPasswordOnly() {
  return {.Name = "password-only",
          .Usage =
              "Print only the password, exactly as stored. Cannot be combined with --output or "
              "--columns",
          .Kind = cli::FlagKind::kSwitch};
}
cli::Flag WorkloadIdentityAWS() {
  return {.Name = "aws",
          .Usage =
              "Authenticate with AWS credentials resolved like the AWS CLI does (env, AWS_PROFILE, "
              "~/.aws, web identity, container or instance role)",
          .Kind = cli::FlagKind::kSwitch};
}
cli::Flag RawOutput() {
  return {.Name = "raw",
          .Usage =
              "Due to security concerns, output is escaped by default. If you sure you want raw "
              "output, set this flag to true.",
          .Kind = cli::FlagKind::kSwitch};
}
cli::Flag PrintTrafficInternal() {
  return {.Name = "print-traffic",
          .Usage = "print all traffic to stderr [Internal only]",
          .Kind = cli::FlagKind::kSwitch};
}
cli::Flag LogTrafficTextInternal() {
  return {.Name = "log-text",
          .Usage =
              "log-traffic will save in text format rather than serialized protobufs. Ignored if "
              "log-traffic is not set",
          .Kind = cli::FlagKind::kSwitch};
}
cli::Flag Team() {
  return {.Name = "team", .Usage = "Use specified team (optional)", .EnvVar = "VDK_TEAM"};
}
cli::Flag Instance() {
  return {
      .Name = "instance", .Usage = "Use specified instance (optional)", .EnvVar = "VDK_INSTANCE"};
}
cli::Flag Account() {
  return {.Name = "account", .Usage = "Use specified account (optional)", .EnvVar = "VDK_ACCOUNT"};
}
cli::Flag ConfigFile() {
  return {.Name = "config-file", .Usage = "Use specified configuration file (optional)"};
}
cli::Flag TokenFile() {
  return {.Name = "token-file",
          .Usage = "Use the enrollment token file at the specified path (optional)",
          .EnvVar = "VDK_TOKEN_FILE"};
}
cli::Flag ResourceGroup() {
  return {.Name = "resource-group", .Usage = "Use specified resource-group"};
}
cli::Flag SecretPath() { return {.Name = "path", .Usage = "The path to a secrets folder"}; }
cli::Flag SecretID() { return {.Name = "id", .Usage = "The UUID of the secret"}; }
cli::Flag SecretFolderID() { return {.Name = "id", .Usage = "The UUID of the secret folder"}; }
cli::Flag ParentFolderID() {
  return {.Name = "parent-folder-id", .Usage = "The UUID of the parent secret folder"};
}
cli::Flag SecretName() { return {.Name = "name", .Usage = "The name of a secret"}; }
cli::Flag SecretFolderPath() {
  return {.Name = "path", .Usage = "The path to the parent folder of the secrets folder"};
}
cli::Flag SecretFolderName() { return {.Name = "name", .Usage = "The name of a secret folder"}; }
cli::Flag SecretDescription() {
  return {.Name = "description", .Usage = "An informative description"};
}
cli::Flag SecretNewName() {
  return {.Name = "new-name", .Usage = "The new name to set for the secret"};
}
cli::Flag SecretFolderNewName() {
  return {.Name = "new-name", .Usage = "The new name to set for the secret folder"};
}
cli::Flag Selector() {
  return {.Name = "selector, l", .Usage = "Selector (label query) to filter on"};
}
cli::Flag Columns() {
  return {.Name = "columns",
          .Usage = "Comma-delimited list of column names to display in default output"};
}
cli::Flag FileName() {
  return {.Name = "filename, f", .Usage = "Path of file to direct output to"};
}
cli::Flag LogTrafficInternal() {
  return {.Name = "log-traffic",
          .Usage = "logs all traffic to a file (mutually exclusive with print-traffic)",
          .TakesFile = true};
}
cli::Flag RemoteCommand() {
  return {.Name = "command",
          .Usage =
              "If command is specified, it is executed on the remote host instead of a login shell "
              "(optional)"};
}
cli::Flag SudoDisplayName() {
  return {.Name = std::string(SudoDisplayLongName) + "," + std::string(SudoDisplayShortName),
          .Usage =
              "If command is specified, available User Access Methods will be filtered by this "
              "display name"};
}
cli::Flag UserAccessMethod() {
  return {.Name = "user-access-method, uam",
          .Usage =
              "If provided, use this User Access Method to connect to the server instead of "
              "prompting with options. This is base-64 encoded json.",
          .Hidden = true};
}
cli::Flag CheckinResourceType() {
  return {.Name = "resource-type",
          .Usage = "The type of resource to check in. This field is required."};
}
cli::Flag CheckinResourceID() {
  return {.Name = "resource-id",
          .Usage = "The UUID or VQZ of the resource to check in. This field is required."};
}
cli::Flag CheckoutResourceType() {
  return {.Name = "resource-type",
          .Usage =
              "Display only resources of the specified type, while also displaying additional "
              "resource specific details"};
}
cli::Flag ADAccount() {
  return {.Name = "ad-account", .Usage = "Use specified AD account (required)", .Required = true};
}
cli::Flag ADDomain() {
  return {.Name = "domain", .Usage = "Use specified Windows Domain (required)", .Required = true};
}
cli::Flag SaaSAppName() {
  return {.Name = "app-name", .Usage = "Use specified SaaS application name"};
}
cli::Flag SaaSAppInstanceID() {
  return {.Name = "app-instance-id",
          .Usage =
              "Use specified SaaS application instance ID (use to disambiguate when multiple apps "
              "share the same name)"};
}
cli::Flag SaaSAccountName() {
  return {.Name = "account-name", .Usage = "Use specified SaaS service account name"};
}
cli::Flag SaaSAccountID() {
  return {.Name = "account-id",
          .Usage =
              "Use specified SaaS service account ID (use to disambiguate when multiple accounts "
              "share the same name)"};
}
cli::Flag SaaSAccountUsername() {
  return {.Name = "user-name",
          .Usage = "Use specified SaaS service account username (unique per app instance)"};
}
cli::Flag SaaSNewPassword() {
  return {.Name = "new-password",
          .Usage = "New password value to set for the SaaS service account"};
}
cli::Flag ServerAccountServer() {
  return {
      .Name = "server",
      .Usage = "Server that hosts the account: hostname, or server ID to disambiguate (required)"};
}
cli::Flag ServerAccountName() {
  return {.Name = "account-name", .Usage = "Use specified server account name (case-sensitive)"};
}
cli::Flag WorkloadTeam() {
  return {
      .Name = "team", .Usage = "(required: env or flag) Name of the team", .EnvVar = "VDK_TEAM"};
}
cli::Flag WorkloadConnectionName() {
  return {.Name = "connection, c", .Usage = "(required) Name of the workload connection"};
}
cli::Flag WorkloadRoleHint() {
  return {.Name = "role-hint, r",
          .Usage = "(optional) The desired role the workload will assume, if authorized"};
}
cli::Flag WorkloadIdentityJWT() {
  return {.Name = "jwt-env",
          .Usage = "Environment variable name holding the JWT for workload identity"};
}
cli::Flag WorkloadIdentityAPIKey() {
  return {.Name = "api-key-env",
          .Usage = "Environment variable name holding the API key for workload identity"};
}
cli::Flag WorkloadIdentityAWSProfile() {
  return {.Name = "aws-profile",
          .Usage = "AWS shared config profile to authenticate with (implies --aws)"};
}
cli::Flag WorkloadRole() {
  return {.Name = "workload-role",
          .Usage =
              "The desired role the workload will assume for the current command. This takes "
              "priority over the role-hint provided."};
}
cli::Flag Output() {
  return {.Name = "output, o", .Usage = "Output format. One of: default|json|describe"};
}

std::vector<cli::Flag> OutputFlags() { return {Output(), Columns(), RawOutput()}; }

errors::Result<OutputFormat> ParseOutput(const cli::Context* c) {
  if (c == nullptr) return OutputFormat::kDefault;
  std::string v = c->String("output");
  if (v.empty()) return OutputFormat::kDefault;
  std::string lower = internal::ToLowerASCII(v);
  if (lower == "default") return OutputFormat::kDefault;
  if (lower == "describe") return OutputFormat::kDescribe;
  if (lower == "json") return OutputFormat::kJSON;
  return errors::Fail(errors::Errorf("unknown output format: %s", v));
}

std::vector<std::string> ParseColumns(const cli::Context& c) {
  std::string v = c.String("columns");
  std::vector<std::string> out;
  if (v.empty()) return out;
  std::set<std::string, std::less<>> seen;
  size_t start = 0;
  while (true) {
    size_t comma = v.find(',', start);
    std::string name = v.substr(start, comma == std::string::npos ? comma : comma - start);
    if (seen.insert(name).second) out.push_back(std::move(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

errors::Result<labels::Selector> ParseSelector(const cli::Context& c) {
  std::string text = c.String("selector");
  if (text.empty()) return labels::Selector();
  auto s = labels::Parse(text);
  if (!s) {
    return errors::Fail(
        errors::Errorf("the provided selector %q is not valid: %v", text, s.error()));
  }
  return s;
}

std::vector<std::string> SelectorToRequirementKeys(const labels::Selector& s) {
  std::vector<std::string> keys;
  for (const labels::Requirement& r : s.Requirements()) {
    if (std::find(keys.begin(), keys.end(), r.Key()) == keys.end()) keys.push_back(r.Key());
  }
  return keys;
}

errors::Result<labels::Requirement> RequirementFromValues(const std::vector<std::string>& values,
                                                          std::string_view key) {
  if (values.size() == 1) return labels::Requirement::New(key, labels::Operator::kEquals, values);
  return labels::Requirement::New(key, labels::Operator::kIn, values);
}

errors::Result<labels::Selector> ParseSelectorWithFlags(
    const cli::Context& c, const std::map<std::string, std::string>& flag_to_key) {
  auto sel = ParseSelector(c);
  if (!sel) return sel;
  const std::vector<std::string> keys = SelectorToRequirementKeys(*sel);
  for (const auto& [flag_name, key] : flag_to_key) {
    std::vector<std::string> values = c.StringSlice(flag_name);
    if (values.empty()) continue;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      return errors::Fail(
          errors::Errorf("conflicting flag '%s' and selector '%s'", flag_name, key));
    }
    auto r = RequirementFromValues(values, key);
    if (!r) return errors::Fail(r.error());
    sel->Add(std::move(*r));
  }
  return sel;
}

}  // namespace vdk::flag
