#include "trace/trace.h"

#include <atomic>
#include <random>

#include "slog/stdlog.h"
#include "text/hex.h"

namespace trace {
namespace {

template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& b) {
  for (const uint8_t x : b) {
    if (x != 0) return true;
  }
  return false;
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& b) {
  return text::HexEncode({reinterpret_cast<const char*>(b.data()), N});
}

// Identifiers need to be unique, not secret: a seeded generator will do.
class IDSource {
 public:
  template <size_t N>
  void Fill(std::array<uint8_t, N>& out) {
    std::lock_guard lock(mu_);
    do {
      for (size_t i = 0; i < N; i += 8) {
        uint64_t r = gen_();
        for (size_t j = i; j < i + 8 && j < N; ++j, r >>= 8) out[j] = static_cast<uint8_t>(r);
      }
    } while (!AnyNonZero(out));
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_{std::random_device{}()};
};

IDSource& IDs() {
  static IDSource* s = new IDSource();  // never destroyed: spans may start during exit
  return *s;
}

struct SpanKey {
  using Type = std::shared_ptr<Span>;
};

class SimpleSpanProcessor final : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter)
      : exporter_(std::move(exporter)) {}

  void OnEnd(const SpanData& span) override {
    if (stopped_.load()) return;
    if (auto st = exporter_->ExportSpans(ctx::Background(), std::span<const SpanData>(&span, 1));
        !st) {
      HandleError(st.error());
    }
  }

  errors::Status Shutdown(const ctx::Context& c) override {
    if (stopped_.exchange(true)) return {};
    return exporter_->Shutdown(c);
  }

 private:
  const std::shared_ptr<SpanExporter> exporter_;
  std::atomic<bool> stopped_{false};
};

struct Globals {
  std::mutex mu;
  std::shared_ptr<TracerProvider> provider = NewTracerProvider({});
  std::function<void(const errors::Error&)> on_error;
};

Globals& TheGlobals() {
  static Globals* g = new Globals();  // never destroyed: spans may end during exit
  return *g;
}

}  // namespace

bool TraceID::IsValid() const { return AnyNonZero(bytes); }
std::string TraceID::String() const { return Hex(bytes); }
bool SpanID::IsValid() const { return AnyNonZero(bytes); }
std::string SpanID::String() const { return Hex(bytes); }

std::string_view StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kUnset:
      return "Unset";
    case StatusCode::kError:
      return "Error";
    case StatusCode::kOk:
      return "Ok";
  }
  return "Unset";
}

std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter) {
  return std::make_shared<SimpleSpanProcessor>(std::move(exporter));
}

Span::Span(std::string name, SpanContext context, SpanContext parent, TimePoint start,
           std::vector<KeyValue> attributes, std::vector<std::shared_ptr<SpanProcessor>> processors)
    : context_(context), processors_(std::move(processors)) {
  data_.name = std::move(name);
  data_.context = context;
  data_.parent = parent;
  data_.start = start;
  data_.attributes = std::move(attributes);
}

bool Span::IsRecording() const {
  if (!context_.sampled) return false;
  std::lock_guard lock(mu_);
  return !ended_;
}

void Span::SetAttributes(std::vector<KeyValue> attributes) {
  if (!context_.sampled) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  data_.attributes.insert(data_.attributes.end(), std::make_move_iterator(attributes.begin()),
                          std::make_move_iterator(attributes.end()));
}

void Span::AddEvent(std::string name, std::vector<KeyValue> attributes) {
  if (!context_.sampled) return;
  const TimePoint now = Clock::now();
  std::lock_guard lock(mu_);
  if (ended_) return;
  data_.events.push_back(Event{std::move(name), now, std::move(attributes)});
}

void Span::SetStatus(StatusCode code, std::string description) {
  if (!context_.sampled || code == StatusCode::kUnset) return;
  std::lock_guard lock(mu_);
  if (ended_ || data_.status.code == StatusCode::kOk) return;
  data_.status.code = code;
  data_.status.description = code == StatusCode::kError ? std::move(description) : std::string();
}

void Span::End() { End(Clock::now()); }

void Span::End(TimePoint end) {
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    if (!context_.sampled) return;
    data_.end = end;
    done = data_;
  }
  // Outside the lock: exporters may take their time, or touch the span.
  for (const auto& p : processors_) p->OnEnd(done);
}

std::shared_ptr<Span> SpanFromContext(const ctx::Context& c) {
  if (const auto* span = c.Value<SpanKey>(); span != nullptr && *span != nullptr) return *span;
  return std::make_shared<Span>("", SpanContext{}, SpanContext{}, TimePoint{},
                                std::vector<KeyValue>{},
                                std::vector<std::shared_ptr<SpanProcessor>>{});
}

ctx::Context ContextWithSpan(const ctx::Context& c, std::shared_ptr<Span> span) {
  return ctx::WithValue<SpanKey>(c, std::move(span));
}

ctx::Context ContextWithSpanContext(const ctx::Context& c, SpanContext sc) {
  return ContextWithSpan(
      c, std::make_shared<Span>("", sc, SpanContext{}, TimePoint{}, std::vector<KeyValue>{},
                                std::vector<std::shared_ptr<SpanProcessor>>{}));
}

Sampler ParentBasedAlwaysSample() {
  return [](const SpanContext& parent) { return parent.IsValid() ? parent.sampled : true; };
}

std::pair<ctx::Context, std::shared_ptr<Span>> Tracer::Start(
    const ctx::Context& parent, std::string name, std::vector<KeyValue> attributes) const {
  const SpanContext parent_sc = SpanFromContext(parent)->Context();
  SpanContext sc;
  if (parent_sc.IsValid()) {
    sc.trace_id = parent_sc.trace_id;
  } else {
    IDs().Fill(sc.trace_id.bytes);
  }
  IDs().Fill(sc.span_id.bytes);
  sc.sampled = provider_->Sample(parent_sc);
  auto span = std::make_shared<Span>(
      std::move(name), sc, parent_sc, Clock::now(), std::move(attributes),
      sc.sampled ? provider_->Processors() : std::vector<std::shared_ptr<SpanProcessor>>{});
  return {ContextWithSpan(parent, span), span};
}

TracerProvider::TracerProvider(TracerProviderOptions options)
    : sampler_(options.sampler ? std::move(options.sampler) : ParentBasedAlwaysSample()),
      processors_(std::move(options.processors)) {}

Tracer TracerProvider::GetTracer(std::string name) const {
  return Tracer(shared_from_this(), std::move(name));
}

bool TracerProvider::Sample(const SpanContext& parent) const { return sampler_(parent); }

std::vector<std::shared_ptr<SpanProcessor>> TracerProvider::Processors() const {
  std::lock_guard lock(mu_);
  return processors_;
}

errors::Status TracerProvider::Shutdown(const ctx::Context& c) {
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  {
    std::lock_guard lock(mu_);
    processors.swap(processors_);
  }
  errors::Status first;
  for (const auto& p : processors) {
    if (auto st = p->Shutdown(c); !st && first) first = st;
  }
  return first;
}

std::shared_ptr<TracerProvider> NewTracerProvider(TracerProviderOptions options) {
  return std::make_shared<TracerProvider>(std::move(options));
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  Globals& g = TheGlobals();
  std::lock_guard lock(g.mu);
  return g.provider;
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  if (provider == nullptr) return;
  Globals& g = TheGlobals();
  std::lock_guard lock(g.mu);
  g.provider = std::move(provider);
}

void SetErrorHandler(std::function<void(const errors::Error&)> handler) {
  Globals& g = TheGlobals();
  std::lock_guard lock(g.mu);
  g.on_error = std::move(handler);
}

void HandleError(const errors::Error& err) {
  std::function<void(const errors::Error&)> handler;
  {
    Globals& g = TheGlobals();
    std::lock_guard lock(g.mu);
    handler = g.on_error;
  }
  if (handler) {
    handler(err);
  } else {
    slog::PrintLine(err.Message());
  }
}

}  // namespace trace
