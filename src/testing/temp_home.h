// TempHome: a fresh temporary directory that is $HOME for its scope, so code
// that finds its files under the home directory touches only this test's
// copy. Same threading rule as ScopedEnv: the test's thread, no other
// threads running while it is made or destroyed.
#pragma once

#include <filesystem>
#include <optional>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vdktest {

class TempHome {
 public:
  struct Options {
    // Also point TMPDIR at <home>/tmp (made 0700) for the scope, for code
    // that makes temporary files and must be kept inside the test's tree.
    bool set_tmpdir = false;
  };

  TempHome() : TempHome(Options{}) {}
  explicit TempHome(Options options);
  // Restores HOME (and TMPDIR), then removes the directory.
  ~TempHome() = default;

  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The directory that HOME names.
  const std::filesystem::path& Path() const { return dir_.Path(); }

 private:
  // Declaration order matters: the variables are restored before the
  // directory they name goes away.
  TempDir dir_;
  ScopedEnv home_;
  std::optional<ScopedEnv> tmpdir_;
};

}  // namespace vdktest
