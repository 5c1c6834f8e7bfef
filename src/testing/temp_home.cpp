#include "testing/temp_home.h"

#include <sys/stat.h>

#include <cerrno>

#include "errors/syserr.h"
#include "testing/failure.h"

namespace vdktest {

TempHome::TempHome(Options options) : home_("HOME", dir_.Path().string()) {
  if (!options.set_tmpdir) return;
  std::filesystem::path tmp = dir_.Path() / "tmp";
  if (mkdir(tmp.c_str(), 0700) != 0) {
    detail::RecordFailure("TempHome: mkdir " + tmp.string() + ": " + errors::ErrnoText(errno));
  }
  tmpdir_.emplace("TMPDIR", tmp.string());
}

}  // namespace vdktest
