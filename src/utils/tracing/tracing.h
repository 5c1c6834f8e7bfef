// Where the program's finished tracing spans go: always into the log, as one
// info record per span and one per span event, and, when a profile file is
// asked for, also into that file as one JSON line per span. The CLI shell
// builds the process tracer once at start (NewTracerFromEnvironment); other
// modules take named tracers from trace::GetTracerProvider().
//
// Spans are exported on the thread that ends them; several exports may run
// at once. Everything here is safe from any thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "slog/slog.h"
#include "trace/trace.h"

namespace utils::tracing {

// The variable naming the profile file that spans are appended to.
inline constexpr std::string_view kProfileFileEnv = "VDK_PROFILE_FILE";
inline constexpr mode_t kProfileFileMode = 0600;
// The name of the process tracer.
inline constexpr std::string_view kTracerName = "vdk";

// One destination of finished spans.
class SpanWriter {
 public:
  virtual ~SpanWriter() = default;
  // Writes one span; returns the error of doing so.
  virtual errors::Status Export(const trace::SpanData& span) = 0;
  // A short name for error messages.
  virtual std::string_view Name() const = 0;
  // Does nothing for the writers here: what they write to is not theirs.
  virtual errors::Status Shutdown(const ctx::Context&) { return {}; }
};

// The exporter the tracer providers use: hands each span to each writer in
// order.
class CombinedSpanExporter final : public trace::SpanExporter {
 public:
  explicit CombinedSpanExporter(std::vector<std::shared_ptr<SpanWriter>> writers)
      : exporters_(std::move(writers)) {}

  // Fails with "exporter is shut down" after Shutdown, or with "error
  // writing span to <name>: <cause>" at the first writer that fails; the
  // spans and writers after it are not exported.
  errors::Status ExportSpans(const ctx::Context& c,
                             std::span<const trace::SpanData> spans) override;
  // Marks the exporter closed, after any export under way; the writers are
  // left alone. Never fails.
  errors::Status Shutdown(const ctx::Context& c) override;

 private:
  std::shared_mutex export_lock_;
  const std::vector<std::shared_ptr<SpanWriter>> exporters_;
  bool closed_ = false;
};

std::shared_ptr<CombinedSpanExporter> NewCombinedSpanExporter(
    std::vector<std::shared_ptr<SpanWriter>> writers);

// A byte stream that the caller owns (the profile file).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Writes all of data; returns the error of writing.
  virtual errors::Status Write(std::string_view data) = 0;
};

// Writes each span as one JSON line with a single write:
//   {"operation":"cli.ssh","start":"2024-03-05T14:07:09.5+01:00",
//    "duration":1500000000,"traceID":"<32 hex>","spanID":"<16 hex>",
//    "tags":{"k":"v"},"status":"Unset"}
// "start" is RFC 3339 in local time with the fraction to the nanosecond
// (trailing zeros dropped); "tags" holds the attributes sorted by key, a
// later value of a key replacing an earlier one. Its name is "file".
class File final : public SpanWriter {
 public:
  explicit File(std::shared_ptr<ByteStream> writer) : writer_(std::move(writer)) {}
  // Fails, writing nothing, when an attribute has no JSON form (a NaN or
  // infinite number); else returns the stream's error.
  errors::Status Export(const trace::SpanData& span) override;
  std::string_view Name() const override { return "file"; }

 private:
  const std::shared_ptr<ByteStream> writer_;
};

std::shared_ptr<File> NewFile(std::shared_ptr<ByteStream> writer);

// The one operation LogWriter needs of a logger.
class Infoer {
 public:
  virtual ~Infoer() = default;
  virtual void Info(std::string_view message, std::vector<slog::Attr> attrs) const = 0;
};

// Logs each span as a "RecordSpan" info record with "operation", "start",
// "duration", "traceID", "spanID", "tags" (the attributes as JSON text) and
// "status", then each event as a "RecordSpanLog" record with "operation",
// "logN", "logTime", "traceID", "spanID", "name" and the event's own
// attributes. Never fails. Its name is "log".
class LogWriter final : public SpanWriter {
 public:
  explicit LogWriter(std::shared_ptr<const Infoer> logger) : logger_(std::move(logger)) {}
  errors::Status Export(const trace::SpanData& span) override;
  std::string_view Name() const override { return "log"; }

 private:
  const std::shared_ptr<const Infoer> logger_;
};

std::shared_ptr<LogWriter> NewLogWriter(std::shared_ptr<const Infoer> logger);
// The same on a structured logger.
std::shared_ptr<LogWriter> NewLogWriter(const slog::Logger& logger);

// A provider that samples every span whose parent is sampled or that has no
// parent, and exports each span as it ends, on the ending thread, through a
// CombinedSpanExporter of the logger's LogWriter.
std::shared_ptr<trace::TracerProvider> NewLogTracer(const slog::Logger& logger);
// The same with the LogWriter first and then a File writer on stream.
std::shared_ptr<trace::TracerProvider> NewCombinedTracer(const slog::Logger& logger,
                                                         std::shared_ptr<ByteStream> stream);

// Opens path for appending, creating it with mode 0600, as a ByteStream
// that closes the file when the last reference goes. Fails with the
// system's error.
errors::Result<std::shared_ptr<ByteStream>> OpenProfileFile(const std::string& path);

// The process tracer's provider: on logger with the attribute "t"="trace",
// NewCombinedTracer on the file that VDK_PROFILE_FILE names when it names
// one, else NewLogTracer. Fails when that file cannot be opened. The caller
// makes it the process-wide provider.
errors::Result<std::shared_ptr<trace::TracerProvider>> NewTracerFromEnvironment(
    const slog::Logger& logger);

}  // namespace utils::tracing
