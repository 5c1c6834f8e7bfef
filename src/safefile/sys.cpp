#include "safefile/sys.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace safefile::detail {
namespace {

errors::Status RandomBytes(std::span<unsigned char> buf) {
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1) return {};
  char detail[256];
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  return errors::Fail(errors::Errorf("reading random bytes: %s", std::string(detail)));
}

Sys& Table() {
  static Sys table = DefaultSys();
  return table;
}

}  // namespace

Sys DefaultSys() {
  Sys s;
  s.random_bytes = RandomBytes;
  s.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
  s.write = [](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); };
  s.fsync = [](int fd) { return ::fsync(fd); };
  s.close = [](int fd) { return ::close(fd); };
  s.rename = [](const char* from, const char* to) { return std::rename(from, to); };
  return s;
}

const Sys& GetSys() { return Table(); }

ScopedSys::ScopedSys(Sys s) : saved_(Table()) {
  const Sys real = DefaultSys();
  if (!s.random_bytes) s.random_bytes = real.random_bytes;
  if (!s.open) s.open = real.open;
  if (!s.write) s.write = real.write;
  if (!s.fsync) s.fsync = real.fsync;
  if (!s.close) s.close = real.close;
  if (!s.rename) s.rename = real.rename;
  Table() = std::move(s);
}

ScopedSys::~ScopedSys() { Table() = std::move(saved_); }

}  // namespace safefile::detail
