// The archive writer under the bundle: a zip file written entry by entry
// onto a descriptor (minizip over our own file functions), each entry
// deflated and stamped with its modification time and Unix mode. An entry
// left half written stays in the archive as far as it got; Finish writes the
// central directory. One thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "sysfd/sysfd.h"

namespace local::diag::detail {

class ZipWriter {
 public:
  // Takes over fd (open for writing, positioned at its start).
  static errors::Result<std::unique_ptr<ZipWriter>> Open(sysfd::Fd fd);
  ~ZipWriter();  // finishes the archive when Finish was not called

  // Starts the next entry; the previous one is closed first. size is a
  // hint for the zip64 choice.
  errors::Status CreateEntry(std::string_view name, std::chrono::system_clock::time_point mtime,
                             mode_t mode, int64_t size);
  errors::Status Write(std::span<const char> data);
  // Writes the central directory and closes the file. The first failure of
  // writing or closing is returned; later calls do nothing.
  errors::Status Finish();

  struct Sink;  // the descriptor and the first write error

 private:
  ZipWriter() = default;
  errors::Status CloseEntry();
  errors::Error Failure(std::string_view op, int code) const;

  std::unique_ptr<Sink> sink_;
  void* zip_ = nullptr;
  bool in_entry_ = false;
};

}  // namespace local::diag::detail
