// TempDir: a fresh private directory for one test, removed with everything in
// it when the object goes away. Made and destroyed on the test's own thread.
#pragma once

#include <filesystem>

namespace vdktest {

class TempDir {
 public:
  // Makes a new 0700 directory named vdktest-XXXXXX under $TMPDIR, or /tmp
  // when TMPDIR is unset or empty. On failure records a test failure and
  // points at a path under /dev/null, which nothing can create, so that later
  // writes fail loudly instead of landing somewhere else.
  TempDir();
  // Removes the directory recursively, first giving back owner permissions to
  // any directory the test made read-only. Records a test failure if
  // something cannot be removed.
  ~TempDir();

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path of the directory.
  const std::filesystem::path& Path() const { return path_; }

 private:
  void Remove();

  std::filesystem::path path_;  // empty once moved from
};

}  // namespace vdktest
