#include "testing/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vdktest {
namespace {

// Slack above the highest descriptor in use, so lowering the limit cannot
// cut off one that is open.
constexpr rlim_t kHeadroom = 8;

int HighestOpenFd() {
  int highest = 2;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 1024;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') highest = std::max(highest, atoi(e->d_name));
  }
  ::closedir(d);
  return highest;
}

}  // namespace

DescriptorExhaustion::DescriptorExhaustion() {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  rlimit low = saved_;
  low.rlim_cur = static_cast<rlim_t>(HighestOpenFd()) + kHeadroom;
  if (low.rlim_cur > saved_.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      active_ = errno == EMFILE;
      break;
    }
    held_.push_back(fd);
  }
}

DescriptorExhaustion::~DescriptorExhaustion() {
  for (int fd : held_) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace vdktest
