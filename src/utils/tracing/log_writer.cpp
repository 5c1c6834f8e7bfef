#include "utils/tracing/attrs.h"
#include "utils/tracing/tracing.h"

namespace utils::tracing {
namespace {

class LoggerInfoer final : public Infoer {
 public:
  explicit LoggerInfoer(slog::Logger l) : l_(std::move(l)) {}
  void Info(std::string_view message, std::vector<slog::Attr> attrs) const override {
    l_.LogAttrs(slog::Level::kInfo, message, std::move(attrs));
  }

 private:
  const slog::Logger l_;
};

}  // namespace

errors::Status LogWriter::Export(const trace::SpanData& span) {
  const std::string trace_id = span.context.trace_id.String();
  const std::string span_id = span.context.span_id.String();
  auto tags = jsonw::Encode(detail::TagsObject(span.attributes), jsonw::KeyOrder::kDeclared);
  logger_->Info("RecordSpan",
                {
                    slog::String("operation", span.name),
                    slog::Time("start", span.start),
                    slog::Duration("duration", span.end - span.start),
                    slog::String("traceID", trace_id),
                    slog::String("spanID", span_id),
                    // A value without JSON form is still logged, as the error.
                    slog::String("tags", tags ? *tags : tags.error().Message()),
                    slog::String("status", std::string(trace::StatusCodeName(span.status.code))),
                });
  for (size_t i = 0; i < span.events.size(); ++i) {
    const trace::Event& e = span.events[i];
    std::vector<slog::Attr> attrs = {
        slog::String("operation", span.name), slog::Int64("logN", static_cast<int64_t>(i)),
        slog::Time("logTime", e.time),        slog::String("traceID", trace_id),
        slog::String("spanID", span_id),      slog::String("name", e.name),
    };
    for (const auto& kv : e.attributes) attrs.push_back(detail::ToLogAttr(kv));
    logger_->Info("RecordSpanLog", std::move(attrs));
  }
  return {};
}

std::shared_ptr<LogWriter> NewLogWriter(std::shared_ptr<const Infoer> logger) {
  return std::make_shared<LogWriter>(std::move(logger));
}

std::shared_ptr<LogWriter> NewLogWriter(const slog::Logger& logger) {
  return NewLogWriter(std::make_shared<const LoggerInfoer>(logger));
}

}  // namespace utils::tracing
