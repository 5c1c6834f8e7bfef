// Internal to safefile: the system operations of atomic replacement that a
// test cannot make fail on a real file system (random source, open, write,
// sync, close, rename), behind one table that tests replace with ScopedSys.
// Production code never changes the table, so reading it is thread-safe;
// replacing it is for single-threaded tests only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>

#include "errors/errors.h"

namespace safefile::detail {

struct Sys {
  // Fills buf from the cryptographic random source.
  std::function<errors::Status(std::span<unsigned char> buf)> random_bytes{};
  // The POSIX calls of the same names: -1 with errno set on failure.
  std::function<int(const char* path, int flags, mode_t mode)> open{};
  std::function<ssize_t(int fd, const void* buf, size_t n)> write{};
  std::function<int(int fd)> fsync{};
  std::function<int(int fd)> close{};
  std::function<int(const char* from, const char* to)> rename{};
};

// The real operations.
Sys DefaultSys();

// The table in use.
const Sys& GetSys();

// Puts s in use until destroyed, then restores the previous table. Members
// left empty in s keep the real operation.
class ScopedSys {
 public:
  explicit ScopedSys(Sys s);
  ~ScopedSys();
  ScopedSys(const ScopedSys&) = delete;
  ScopedSys& operator=(const ScopedSys&) = delete;

 private:
  Sys saved_;
};

}  // namespace safefile::detail
