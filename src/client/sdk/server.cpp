/*
 * Turns one generated server record into the client's own Server, moves that value to and from
 * JSON, and builds known_hosts lines from it. NewServerFromZDQServer fills the fields. MarshalJSON
 * and UnmarshalJSON both go through Descriptor, so writing and reading share one field table.
 * KnownHosts works on the filled value alone: it checks and joins the host names first, then
 * parses each stored host key and writes it out again behind them.
 */
#include "client/sdk/server.h"

#include "ssh/keys.h"
#include "text/sprintf.h"

namespace client::sdk {
namespace {

// The order of the rows is the order of the keys in the JSON text. A new field of Server needs a
// row here to be written and read, and a line in NewServerFromZDQServer to be filled.
const apiclient::FieldDesc kServerFields[] = {
    VDK_RECORD_FIELD(Server, "team_name", TeamName),
    VDK_RECORD_FIELD(Server, "id", ID),
    VDK_RECORD_FIELD(Server, "project_name", ProjectName),
    VDK_RECORD_FIELD(Server, "hostname", Hostname),
    VDK_RECORD_FIELD(Server, "alt_names", AltNames),
    VDK_RECORD_FIELD(Server, "bastion", Bastion),
    VDK_RECORD_FIELD(Server, "canonical_name", CanonicalName),
    VDK_RECORD_FIELD(Server, "access_address", AccessAddress),
    VDK_RECORD_FIELD(Server, "os", OS),
    VDK_RECORD_FIELD(Server, "os_type", OSType),
    VDK_RECORD_FIELD(Server, "services", Services),
    VDK_RECORD_FIELD(Server, "vdkd_version", VDKDVersion),
    VDK_RECORD_FIELD(Server, "registered_at", RegisteredAt),
    VDK_RECORD_FIELD(Server, "last_seen", LastSeen),
    VDK_RECORD_FIELD(Server, "cloud_provider", CloudProvider),
    VDK_RECORD_FIELD(Server, "ssh_host_keys", SSHHostKeys),
    VDK_RECORD_FIELD(Server, "broker_host_certs", BrokerHostCerts),
    VDK_RECORD_FIELD(Server, "instance_details", RawInstanceDetails),
    VDK_RECORD_FIELD(Server, "state", State),
    VDK_RECORD_FIELD(Server, "managed", Managed),
    VDK_RECORD_FIELD(Server, "labels", Labels),
    VDK_RECORD_FIELD(Server, "instance_id", InstanceID),
    VDK_RECORD_FIELD(Server, "deleted_at", DeletedAt),
};

// Characters that make one known_hosts name field stand for more than one
// host or change how the line is read: separators, patterns, negation.
bool UnsafeKnownHostsName(std::string_view name) {
  // These three matter only as the first character, so "web#1" passes while "#web" is refused.
  if (!name.empty() && (name[0] == '@' || name[0] == '#' || name[0] == '|')) return true;
  // The bytes are read as unsigned char so that those from 0x80 up, as in UTF-8 text, compare as
  // large values; as negative ones they would fall under the 0x20 test.
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f || c == ',' || c == '*' || c == '?' || c == '!') return true;
  }
  return false;
}

}  // namespace

const errors::Error& ErrUnsafeKnownHostsName() {
  static const errors::Error e = errors::New(
      "host name holds a character that known_hosts reads as a separator, pattern or marker");
  return e;
}

const apiclient::RecordDesc& Server::Descriptor() {
  static const apiclient::RecordDesc d{"Server", kServerFields, nullptr, nullptr, true};
  return d;
}

errors::Result<std::string> Server::MarshalJSON() const { return apiclient::Marshal(*this); }

errors::Status Server::UnmarshalJSON(std::string_view text) {
  return apiclient::Unmarshal(text, *this);
}

errors::Result<std::vector<std::string>> Server::KnownHosts(
    const std::vector<std::string>& hostnames) const {
  std::string names;
  for (size_t i = 0; i < hostnames.size(); ++i) {
    // Names are checked before the keys are looked at, so a bad name fails even for a server
    // without host keys.
    if (UnsafeKnownHostsName(hostnames[i])) {
      return errors::Fail(
          errors::Errorf("known_hosts: %q: %w", hostnames[i], ErrUnsafeKnownHostsName()));
    }
    if (i > 0) names += ',';
    names += hostnames[i];
  }
  std::vector<std::string> lines;
  if (!SSHHostKeys) return lines;
  for (const std::string& entry : *SSHHostKeys) {
    // The entry is parsed and the key rendered anew, not copied: leading options or a trailing
    // comment would otherwise end up in the known_hosts line.
    auto key = ssh::ParseAuthorizedKey(entry);
    if (!key) return errors::Fail(key.error());
    lines.push_back(names + " " + key->Key.AuthorizedKey() + "\n");
  }
  return lines;
}

Server NewServerFromZDQServer(apiclient::Server s) {
  Server out;
  out.TeamName = std::move(s.TeamName);
  out.ID = std::move(s.Id);
  out.ProjectName = std::move(s.ProjectName);
  out.Hostname = std::move(s.Hostname);
  out.AltNames = std::move(s.AltNames);
  out.Bastion = std::move(s.Bastion);
  out.CanonicalName = std::move(s.CanonicalName);
  out.AccessAddress = std::move(s.AccessAddress);
  out.OS = std::move(s.Os);
  out.OSType = std::move(s.OsType);
  out.Services = std::move(s.Services);
  out.VDKDVersion = std::move(s.VdkdVersion);
  out.RegisteredAt = s.RegisteredAt;
  out.LastSeen = s.LastSeen;
  if (const auto* cp = s.CloudProvider.Get()) out.CloudProvider = cp->Value();
  out.SSHHostKeys = std::move(s.SshHostKeys);
  out.BrokerHostCerts = std::move(s.BrokerHostCerts);
  // The object is set before any variant is looked at, so each path below leaves at least {}, and
  // the JSON form shows "instance_details":{} and not null.
  out.RawInstanceDetails.emplace();
  if (s.InstanceDetails) {
    // A variant that does not convert leaves the object empty.
    std::optional<errors::Result<apiclient::AnyMap>> details;
    if (s.InstanceDetails->Aws) {
      details = s.InstanceDetails->Aws->ToMap();
    } else if (s.InstanceDetails->Gce) {
      details = s.InstanceDetails->Gce->ToMap();
    }
    // There are two layers to test: the outer optional says that a variant was held, the inner
    // result that its conversion worked.
    if (details && *details) out.RawInstanceDetails = std::move(**details);
  }
  out.State = std::move(s.State);
  out.Managed = s.Managed;
  out.Labels = std::move(s.Labels);
  out.InstanceID = s.InstanceId.value_or("");
  out.DeletedAt = s.DeletedAt;
  return out;
}

}  // namespace client::sdk
