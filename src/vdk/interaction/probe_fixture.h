// The access methods the console tests offer through the probe program:
// three methods: one with conditions of every mark (one unmet), one without
// details or conditions, one with a single unmet gateway condition; and two
// whose texts hold terminal controls.
#pragma once

#include <vector>

#include "apiclient/gen/access_methods.h"
#include "client/sdk/user_access_method.h"

namespace vdk::interaction::probe {

inline apiclient::UserAccessConditional GeneratedCondition(const char* type, bool met,
                                                           const char* description) {
  apiclient::UserAccessConditional c;
  c.SetType(apiclient::UserAccessConditionalType(type));
  c.SetConditionIsMet(met);
  c.SetDescription(description);
  return c;
}

inline std::vector<apiclient::UserAccessMethod> GeneratedMethods() {
  std::vector<apiclient::UserAccessMethod> out(3);
  out[0]
      .SetShortText("admin (password)")
      .SetAvailabilityDetailsText("Available after approval")
      .SetAccessCredential("encrypted-ssh-password")
      .SetConditionals({GeneratedCondition("gateway", true, "Through the gateway"),
                        GeneratedCondition("mfa", false, "MFA"),
                        GeneratedCondition("access_request", true, "Approved request")});
  out[1].SetShortText("root (certificate)").SetAccessCredential("ssh-certificate");
  out[2]
      .SetShortText("deploy")
      .SetAccessCredential("ssh-certificate-sudo")
      .SetConditionals(
          {GeneratedCondition("gateway_with_session_recording", false, "Recorded gateway")});
  return out;
}

// Two methods whose service texts try to drive the terminal: the first
// moves the cursor up and erases lines, sets the window title and forges
// a numbered line; the second is plain.
inline std::vector<apiclient::UserAccessMethod> HostileGeneratedMethods() {
  std::vector<apiclient::UserAccessMethod> out(2);
  out[0]
      .SetShortText("read-only\x1b[1A\x1b[2K")
      .SetAvailabilityDetailsText("\x1b]0;title\x07\n2: admin")
      .SetAccessCredential("ssh-certificate")
      .SetConditionals({GeneratedCondition("mfa", true, "MFA\x1b[1A\x1b[2K\x1b[1A\x1b[2K")});
  out[1].SetShortText("admin").SetAccessCredential("ssh-certificate-admin");
  return out;
}

// The same methods as the client's records.
inline std::vector<client::sdk::UserAccessMethod> Methods(
    const std::vector<apiclient::UserAccessMethod>& generated = GeneratedMethods()) {
  std::vector<client::sdk::UserAccessMethod> out;
  for (const auto& m : generated) out.push_back(client::sdk::NewUserAccessMethodFromZDQ(m));
  return out;
}

}  // namespace vdk::interaction::probe
