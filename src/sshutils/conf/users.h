// The user database as the ssh_config code needs it: the current user's and
// a named user's entry. Safe from any thread (reentrant lookups).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sshutils::conf::detail {

struct UserEntry {
  std::string name;
  std::string home;
};

// The entry of the effective user, or nothing when the database has none.
std::optional<UserEntry> CurrentUserEntry();
// The entry of the named user, or nothing when there is no such user.
std::optional<UserEntry> NamedUserEntry(std::string_view name);

}  // namespace sshutils::conf::detail
