// The stages of one browser enrolment, in the order they are reported: the
// command line prints one of them, and the helper service's protocol
// carries them to the desktop app with these very numbers.
#pragma once

#include <string_view>

namespace local::enroll {

enum class AddAccountStatus : int {
  AA_GATHER_DEVICE_INFO = 0,  // before the device facts are gathered
  AA_CONTACT_PLATFORM = 1,    // before the enrolment request goes to the service
  AA_BROWSER_WAIT = 2,        // before the approval page opens
  AA_SAVING = 3,              // approved; the account is being saved
  AA_COMPLETED = 4,           // the account is saved
};

// The stage's name ("AA_SAVING"), or "" for a number outside the list.
std::string_view AddAccountStatusName(AddAccountStatus s);

}  // namespace local::enroll
