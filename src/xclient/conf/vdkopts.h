// The tool's own switches for one ssh_config block, which ssh_config has no
// keyword for: whether typed private-key passphrases may be saved, and the
// client's own in-memory SSH agent with the key files it loads. They travel
// as a custom option of the block (memory only, never written to a file).
//
// Threads: a block's options are written while the block is built and read
// afterwards; nothing here locks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sshutils/conf/host.h"

namespace xclient::conf {

// The namespace the options are stored under.
inline constexpr char kVardekoOptionsNamespace[] = "Vardeko Client";

struct VardekoOptions {
  // Absent reads as false.
  std::optional<bool> SavePrivatekeyPasswords;
  std::optional<bool> AgentEnable;
  // Private-key files for the own agent, in load order.
  std::vector<std::string> AgentKeys;
};

// Stores opts on host, replacing an earlier value.
void SetVDKOpts(sshutils::conf::Host& host, std::shared_ptr<VardekoOptions> opts);

// The options stored on host. When none are stored (or a value of another
// kind is), a new record with every field absent is stored first, so that
// repeated calls return the same record. Never null.
std::shared_ptr<VardekoOptions> GetVDKOpts(sshutils::conf::Host& host);

}  // namespace xclient::conf
