// A small tracing SDK: spans with a name, start and end times, trace and
// span identifiers, typed attributes, timed events and a status; tracers
// that start spans as children of the span in a context; tracer providers
// with a sampler and span processors that hand ended spans to exporters.
// utils/tracing decides where the program's spans go; other code takes a
// named tracer from the process-wide provider (GetTracerProvider).
//
// Everything here is safe from any thread: a span may be ended on a thread
// other than the one that started it, and processors run on the ending
// thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace trace {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// 16 bytes; all zero is invalid. String() is 32 lower-case hex digits.
struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  std::string String() const;
  friend bool operator==(const TraceID&, const TraceID&) = default;
};

// 8 bytes; all zero is invalid. String() is 16 lower-case hex digits.
struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  std::string String() const;
  friend bool operator==(const SpanID&, const SpanID&) = default;
};

// What identifies a span to its children.
struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  bool sampled = false;
  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// A typed attribute value: a boolean, a 64-bit integer, a double, a text, or
// a list of one of these.
using AttrValue = std::variant<bool, int64_t, double, std::string, std::vector<bool>,
                               std::vector<int64_t>, std::vector<double>, std::vector<std::string>>;

struct KeyValue {
  std::string key;
  AttrValue value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

inline KeyValue Bool(std::string k, bool v) { return {std::move(k), v}; }
inline KeyValue Int64(std::string k, int64_t v) { return {std::move(k), v}; }
inline KeyValue Float64(std::string k, double v) { return {std::move(k), v}; }
inline KeyValue String(std::string k, std::string v) { return {std::move(k), std::move(v)}; }
inline KeyValue StringSlice(std::string k, std::vector<std::string> v) {
  return {std::move(k), std::move(v)};
}

enum class StatusCode { kUnset, kError, kOk };
// "Unset", "Error" or "Ok".
std::string_view StatusCodeName(StatusCode code);

struct Status {
  StatusCode code = StatusCode::kUnset;
  std::string description;  // only kept for kError
};

struct Event {
  std::string name;
  TimePoint time;
  std::vector<KeyValue> attributes;
};

// A span as exporters see it once it has ended.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanContext parent;  // invalid for a root span
  TimePoint start;
  TimePoint end;
  std::vector<KeyValue> attributes;  // in the order they were set
  std::vector<Event> events;
  Status status;
};

// Receives every span that ends, on the ending thread.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(const SpanData& span) = 0;
  // Flushes and stops; returns the error of shutting down what it feeds.
  virtual errors::Status Shutdown(const ctx::Context& c) = 0;
};

// Writes finished spans somewhere.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual errors::Status ExportSpans(const ctx::Context& c, std::span<const SpanData> spans) = 0;
  virtual errors::Status Shutdown(const ctx::Context& c) = 0;
};

// A processor that exports each span on its own, synchronously, as it ends.
// Export errors go to HandleError; the traced operation never sees them.
std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter);

// A started span. Only a sampled span records; the operations of a span
// that does not record, or that has ended, do nothing.
class Span {
 public:
  Span(std::string name, SpanContext context, SpanContext parent, TimePoint start,
       std::vector<KeyValue> attributes, std::vector<std::shared_ptr<SpanProcessor>> processors);

  SpanContext Context() const { return context_; }
  bool IsRecording() const;

  // A later value of a key replaces the earlier one when exported.
  void SetAttributes(std::vector<KeyValue> attributes);
  void AddEvent(std::string name, std::vector<KeyValue> attributes = {});
  // Unset changes nothing and Ok is final; a description is only kept with
  // Error.
  void SetStatus(StatusCode code, std::string description = {});
  // Ends the span now (or at the given time) and hands it to the
  // processors. Later calls do nothing.
  void End();
  void End(TimePoint end);

 private:
  mutable std::mutex mu_;
  SpanData data_;
  const SpanContext context_;
  bool ended_ = false;
  const std::vector<std::shared_ptr<SpanProcessor>> processors_;
};

// Ends a span when it goes out of scope, so that a span opened for a whole
// step ends on each of the step's returns.
class EndAtExit {
 public:
  explicit EndAtExit(std::shared_ptr<Span> span) : span_(std::move(span)) {}
  EndAtExit(const EndAtExit&) = delete;
  EndAtExit& operator=(const EndAtExit&) = delete;
  ~EndAtExit() { span_->End(); }

 private:
  const std::shared_ptr<Span> span_;
};

// The span carried by c, or a non-recording span with the carried span
// context (invalid when there is none). Never null.
std::shared_ptr<Span> SpanFromContext(const ctx::Context& c);
// A child of c that carries span.
ctx::Context ContextWithSpan(const ctx::Context& c, std::shared_ptr<Span> span);
// A child of c carrying a span known only by its context (for example one
// received from another process), to start children under.
ctx::Context ContextWithSpanContext(const ctx::Context& c, SpanContext sc);

// Decides whether a new span is sampled, given its parent's context
// (invalid for a root span).
using Sampler = std::function<bool(const SpanContext& parent)>;
// Follows the parent's decision; samples every root span.
Sampler ParentBasedAlwaysSample();

class TracerProvider;

// Starts spans for one instrumentation scope.
class Tracer {
 public:
  Tracer(std::shared_ptr<const TracerProvider> provider, std::string name)
      : provider_(std::move(provider)), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

  // A new span, child of the span in parent (a root span when there is
  // none), and a child context carrying it.
  std::pair<ctx::Context, std::shared_ptr<Span>> Start(const ctx::Context& parent, std::string name,
                                                       std::vector<KeyValue> attributes = {}) const;

 private:
  std::shared_ptr<const TracerProvider> provider_;
  std::string name_;
};

struct TracerProviderOptions {
  Sampler sampler;  // empty: ParentBasedAlwaysSample
  std::vector<std::shared_ptr<SpanProcessor>> processors;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  explicit TracerProvider(TracerProviderOptions options);

  Tracer GetTracer(std::string name) const;
  // Shuts the processors down; spans ending afterwards are dropped. Returns
  // the first processor error.
  errors::Status Shutdown(const ctx::Context& c);

  // Used by Tracer::Start.
  bool Sample(const SpanContext& parent) const;
  std::vector<std::shared_ptr<SpanProcessor>> Processors() const;

 private:
  const Sampler sampler_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<SpanProcessor>> processors_;
};

std::shared_ptr<TracerProvider> NewTracerProvider(TracerProviderOptions options);

// The process-wide provider. Until SetTracerProvider it has no processors,
// so its spans go nowhere.
std::shared_ptr<TracerProvider> GetTracerProvider();
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);

// Where errors of the tracing machinery go (export failures). By default
// they are printed through the standard-log bridge (slog::PrintLine).
void SetErrorHandler(std::function<void(const errors::Error&)> handler);
void HandleError(const errors::Error& err);

}  // namespace trace
