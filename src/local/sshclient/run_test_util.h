// Running a command on a test server over one session channel.
#pragma once

#include <string>

#include "ssh/client.h"
#include "ssh/connection_msgs.h"

namespace local::sshclient::testutil {

// The command's standard output, or what failed.
inline std::string RunOverSession(const ctx::Context& c, ssh::Client& client,
                                  const std::string& command) {
  auto ch = client.OpenChannel(c, ssh::kChannelSession);
  if (!ch) return "open: " + ch.error().Message();
  if (!(*ch)->SendRequest(c, "exec", true, ssh::StringPayload(command)).value_or(false)) {
    return "exec refused";
  }
  std::string out;
  uint8_t buf[1024];
  while (true) {
    auto n = (*ch)->Read(c, buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

}  // namespace local::sshclient::testutil
