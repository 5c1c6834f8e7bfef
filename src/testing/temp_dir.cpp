#include "testing/temp_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "errors/syserr.h"
#include "testing/failure.h"

namespace vdktest {
namespace {

namespace fs = std::filesystem;

// No directory can ever be made below /dev/null, not even by root.
constexpr char kInertPath[] = "/dev/null/vdktest-no-tempdir";

fs::path TempRoot() {
  const char* env = std::getenv("TMPDIR");
  if (env == nullptr || *env == '\0') return "/tmp";
  std::error_code ec;
  fs::path abs = fs::absolute(env, ec);
  return ec ? fs::path("/tmp") : abs;
}

// Removes path and everything below it without following symlinks. Returns
// the first error as text, or empty when all went.
std::string RemoveTree(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return "lstat " + path.string() + ": " + errors::ErrnoText(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return "unlink " + path.string() + ": " + errors::ErrnoText(errno);
    }
    return "";
  }
  // A test may have made this directory read-only (or unreadable) on
  // purpose; listing it and unlinking in it needs rwx back.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(path.c_str(), st.st_mode | S_IRWXU);
  std::string first_error;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return "opendir " + path.string() + ": " + errors::ErrnoText(errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  for (const std::string& name : names) {
    std::string err = RemoveTree(path / name);
    if (first_error.empty()) first_error = std::move(err);
  }
  if (rmdir(path.c_str()) != 0 && first_error.empty()) {
    first_error = "rmdir " + path.string() + ": " + errors::ErrnoText(errno);
  }
  return first_error;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (TempRoot() / "vdktest-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    detail::RecordFailure("TempDir: mkdtemp " + tmpl + ": " + errors::ErrnoText(errno));
    path_ = kInertPath;
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::Remove() {
  if (path_.empty() || path_ == kInertPath) return;
  std::string err = RemoveTree(path_);
  if (!err.empty()) detail::RecordFailure("TempDir: removing " + path_.string() + ": " + err);
  path_.clear();
}

}  // namespace vdktest
