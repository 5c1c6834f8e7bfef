// Feeds arbitrary bytes to the link reader and, as the address of an SSH hop
// the service names, to the hop-address check. Neither may crash or take
// stack in proportion to its input; a link read without error must hold a
// target that passes the target check again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "local/sshto/launcher.h"
#include "local/sshto/target.h"
#include "local/urlhandler/urlhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto link = local::urlhandler::ParseURL(input);
  if (link && link->Method == "ssh" &&
      !local::sshto::ValidateSSHTarget(link->Target, local::sshto::InsecureUsernamesAllowed())) {
    std::fprintf(stderr, "urlhandler_fuzzer: unchecked target %s\n", link->Target.c_str());
    std::abort();
  }
  client::sdk::ConnectionHop hop;
  hop.Type = client::sdk::kHopTypeSSH;
  client::sdk::SSHConnectionHop details;
  details.Address = input;
  hop.HopDetails = details;
  (void)local::sshto::detail::checkHopAddresses({hop});
  (void)local::sshto::ValidateSSHTarget(input, false);
  return 0;
}
