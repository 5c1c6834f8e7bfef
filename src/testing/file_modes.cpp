#include "testing/file_modes.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace vdktest {

namespace {

// Clears, for the calling thread alone, the capabilities by which root
// passes over file modes, from the permitted set too: access(2) judges
// root by its permitted capabilities.
bool DropFileModeOverridesOfThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    const unsigned bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

std::string InThreadBoundByFileModes(const std::function<std::string()>& body) {
  std::string out;
  std::thread t([&] {
    if (::geteuid() == 0 && !DropFileModeOverridesOfThisThread()) {
      out = "thread: could not give up the capabilities that override file modes";
      return;
    }
    out = body();
  });
  t.join();
  return out;
}

}  // namespace vdktest
