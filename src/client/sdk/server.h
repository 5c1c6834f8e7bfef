// The client's server record: a server of the team as the service lists or
// resolves it, converted from the generated server record. Its JSON form
// (every key, in declaration order) is what the resolution cache stores and
// what the server commands print, so the keys and their order are a stored
// format. Also the known_hosts lines made from a server's host keys.
//
// A Server is a plain value; once converted it is shared read-only between
// threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/servers.h"
#include "client/sdk/selectable.h"
#include "errors/errors.h"
#include "timestamp/timestamp.h"

namespace client::sdk {

// The state of an active server.
inline constexpr std::string_view kServerStateActive = "ACTIVE";

struct Server {
  std::string TeamName;
  std::string ID;
  std::string ProjectName;
  std::string Hostname;
  std::optional<std::vector<std::string>> AltNames;
  std::string Bastion;
  std::string CanonicalName;
  std::string AccessAddress;
  std::string OS;
  std::string OSType;
  std::optional<std::vector<std::string>> Services;
  std::string VDKDVersion;
  timestamp::Time RegisteredAt;
  timestamp::Time LastSeen;
  std::string CloudProvider;                            // "" when the service sent none or null
  std::optional<std::vector<std::string>> SSHHostKeys;  // authorized_keys lines
  std::optional<std::vector<std::string>> BrokerHostCerts;
  // The cloud instance's details as a plain object; a converted server
  // always holds one, possibly empty.
  std::optional<apiclient::AnyMap> RawInstanceDetails;
  std::string State;
  bool Managed = false;
  std::optional<std::map<std::string, std::string>> Labels;
  std::string InstanceID;
  timestamp::Time DeletedAt;
  // Writes and reads no key. Left empty by every builder of servers, so
  // selector lookups on a server give "" (and Has false).
  Selectable Selection;

  std::string Get(std::string_view key) const { return Selection.Get(key); }
  bool Has(std::string_view key) const { return Selection.Has(key); }
  std::pair<std::string, bool> Lookup(std::string_view key) const { return Selection.Lookup(key); }

  // The JSON table: keys in declaration order, every key always written
  // (absent lists and labels as null, unset times as the zero time);
  // unknown keys are ignored on reading.
  static const apiclient::RecordDesc& Descriptor();
  // Fails only for a time outside the years 0 to 9999.
  errors::Result<std::string> MarshalJSON() const;
  // Fails on text that is not JSON or a value of the wrong type.
  errors::Status UnmarshalJSON(std::string_view text);

  // One known_hosts line per host key, in order: the host names joined by
  // "," (nothing when there are none), a blank, the key as "type base64"
  // (options and comment dropped) and a line feed. A server without host
  // keys gives no lines. Fails, with no lines, on the first key that does
  // not parse (the parser's error) or on a host name that known_hosts would
  // read as more than one name: one holding a blank or control character,
  // ",", "*", "?" or "!", or starting with "@", "#" or "|" (see
  // ErrUnsafeKnownHostsName). "[host]:port" is a valid name.
  errors::Result<std::vector<std::string>> KnownHosts(
      const std::vector<std::string>& hostnames) const;
};

// The error of a host name that KnownHosts refuses.
const errors::Error& ErrUnsafeKnownHostsName();

// The client's server record from the generated one. The project id is not
// carried over; instance details become a plain object (AWS taken before
// GCE, {} when neither is held or the variant does not convert). Never
// fails.
Server NewServerFromZDQServer(apiclient::Server s);

}  // namespace client::sdk
