// Plain-text rendering of records, one line of key=value pairs:
//   time=2024-03-05T14:07:09.123+01:00 level=INFO msg="server started" port=22
// Keys and values that hold spaces, '=', '"', characters that are not
// printable, or that are empty, are written as quoted literals (text::Quote),
// so a line always splits back into its pairs. TextHandler writes such lines
// to a file descriptor. All functions are safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "slog/slog.h"

namespace slog {

// RFC 3339 local time with milliseconds: "2024-03-05T14:07:09.123+01:00",
// "Z" for a zero offset.
std::string FormatTime(TimePoint t);

// The record as one line without a line end. The time is left out when the
// record has none (the epoch).
std::string FormatText(const Record& record);

// Appends " key=value" (no leading space when out is empty).
void AppendAttrText(std::string& out, const Attr& attr);

// Writes each record at or above a minimum level as one line to a file
// descriptor it does not own (standard error, for instance). Lines from
// several threads never interleave.
class TextHandler : public Handler {
 public:
  TextHandler(int fd, Level min_level) : fd_(fd), min_level_(min_level) {}

  bool Enabled(Level level) const override { return level >= min_level_; }
  // Fails with the write's error; a line may then be partly written.
  errors::Status Handle(const Record& record) override;

 private:
  const int fd_;
  const Level min_level_;
  std::mutex mu_;
};

}  // namespace slog
