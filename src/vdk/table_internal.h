// Builders shared by the files of the command table.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.h"
#include "vdk/action.h"

namespace vdk::detail {

// A command that runs body inside the standard wrapper under label.
cli::Command Leaf(std::string name, std::string usage, std::vector<cli::Flag> flags,
                  std::string label, Body body);
// A command that only groups its subcommands.
cli::Command Parent(std::string name, std::string usage, std::vector<cli::Command> subs);
cli::Flag Text(std::string name, std::string usage);
cli::Flag Switch(std::string name, std::string usage);
// "via" (alias "bastion"): repeatable bastion names.
cli::Flag Via();

// The vault, checkout, Kubernetes and workload commands.
std::vector<cli::Command> VaultCommands();

}  // namespace vdk::detail
