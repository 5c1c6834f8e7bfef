#include "local/enroll/status.h"

namespace local::enroll {

std::string_view AddAccountStatusName(AddAccountStatus s) {
  switch (s) {
    case AddAccountStatus::AA_GATHER_DEVICE_INFO:
      return "AA_GATHER_DEVICE_INFO";
    case AddAccountStatus::AA_CONTACT_PLATFORM:
      return "AA_CONTACT_PLATFORM";
    case AddAccountStatus::AA_BROWSER_WAIT:
      return "AA_BROWSER_WAIT";
    case AddAccountStatus::AA_SAVING:
      return "AA_SAVING";
    case AddAccountStatus::AA_COMPLETED:
      return "AA_COMPLETED";
  }
  return "";
}

}  // namespace local::enroll
