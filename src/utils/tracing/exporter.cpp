#include <mutex>

#include "utils/tracing/tracing.h"

namespace utils::tracing {
namespace {

const errors::Error& ErrShutDown() {
  static const errors::Error err = errors::New("exporter is shut down");
  return err;
}

std::shared_ptr<trace::TracerProvider> NewSyncProvider(
    std::vector<std::shared_ptr<SpanWriter>> writers) {
  return trace::NewTracerProvider(
      {.sampler = trace::ParentBasedAlwaysSample(),
       .processors = {trace::NewSimpleSpanProcessor(NewCombinedSpanExporter(std::move(writers)))}});
}

}  // namespace

errors::Status CombinedSpanExporter::ExportSpans(const ctx::Context&,
                                                 std::span<const trace::SpanData> spans) {
  std::shared_lock lock(export_lock_);
  if (closed_) return errors::Fail(ErrShutDown());
  for (const trace::SpanData& span : spans) {
    for (const auto& w : exporters_) {
      if (auto st = w->Export(span); !st) {
        return errors::Fail(
            errors::Errorf("error writing span to %s: %w", std::string(w->Name()), st.error()));
      }
    }
  }
  return {};
}

errors::Status CombinedSpanExporter::Shutdown(const ctx::Context&) {
  std::unique_lock lock(export_lock_);
  closed_ = true;
  return {};
}

std::shared_ptr<CombinedSpanExporter> NewCombinedSpanExporter(
    std::vector<std::shared_ptr<SpanWriter>> writers) {
  return std::make_shared<CombinedSpanExporter>(std::move(writers));
}

std::shared_ptr<trace::TracerProvider> NewLogTracer(const slog::Logger& logger) {
  return NewSyncProvider({NewLogWriter(logger)});
}

std::shared_ptr<trace::TracerProvider> NewCombinedTracer(const slog::Logger& logger,
                                                         std::shared_ptr<ByteStream> stream) {
  return NewSyncProvider({NewLogWriter(logger), NewFile(std::move(stream))});
}

}  // namespace utils::tracing
