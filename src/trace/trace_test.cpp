#include "trace/trace.h"

#include <gtest/gtest.h>

#include <thread>

namespace trace {
namespace {

class RecordingExporter : public SpanExporter {
 public:
  errors::Status ExportSpans(const ctx::Context&, std::span<const SpanData> spans) override {
    std::lock_guard lock(mu);
    for (const auto& s : spans) exported.push_back(s);
    if (fail) return errors::Fail(errors::New("disk full"));
    return {};
  }
  errors::Status Shutdown(const ctx::Context&) override {
    shutdowns++;
    return {};
  }
  std::mutex mu;
  std::vector<SpanData> exported;
  bool fail = false;
  int shutdowns = 0;
};

struct Fixture {
  std::shared_ptr<RecordingExporter> exporter = std::make_shared<RecordingExporter>();
  std::shared_ptr<TracerProvider> provider =
      NewTracerProvider({.sampler = {}, .processors = {NewSimpleSpanProcessor(exporter)}});
  Tracer tracer = provider->GetTracer("test");
};

TEST(TracerTest, ChildrenShareTheTraceAndNameTheirParent) {
  Fixture f;
  auto [c1, root] = f.tracer.Start(ctx::Background(), "root", {String("a", "1")});
  auto [c2, child] = f.tracer.Start(c1, "child");
  EXPECT_TRUE(root->Context().IsValid());
  EXPECT_TRUE(root->Context().sampled);
  EXPECT_EQ(child->Context().trace_id, root->Context().trace_id);
  EXPECT_NE(child->Context().span_id, root->Context().span_id);
  EXPECT_EQ(SpanFromContext(c2).get(), child.get());
  EXPECT_EQ(root->Context().trace_id.String().size(), 32u);
  EXPECT_EQ(root->Context().span_id.String().size(), 16u);

  child->AddEvent("step", {Int64("n", 1)});
  child->SetStatus(StatusCode::kError, "broke");
  child->SetStatus(StatusCode::kUnset);  // ignored
  // Ended on another thread: the export runs there.
  std::thread([&, child = child] { child->End(); }).join();
  child->End();  // once only
  root->End();

  ASSERT_EQ(f.exporter->exported.size(), 2u);
  const SpanData& c = f.exporter->exported[0];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.parent, root->Context());
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].name, "step");
  EXPECT_EQ(c.status.code, StatusCode::kError);
  EXPECT_EQ(c.status.description, "broke");
  EXPECT_GE(c.end, c.start);
  const SpanData& r = f.exporter->exported[1];
  EXPECT_FALSE(r.parent.IsValid());
  EXPECT_EQ(r.attributes, std::vector<KeyValue>{String("a", "1")});
  EXPECT_FALSE(root->IsRecording());
}

TEST(TracerTest, ChildOfAnUnsampledParentIsNotRecordedOrExported) {
  Fixture f;
  SpanContext remote;
  remote.trace_id.bytes[0] = 1;
  remote.span_id.bytes[0] = 2;
  remote.sampled = false;
  auto [c, span] = f.tracer.Start(ContextWithSpanContext(ctx::Background(), remote), "quiet");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_EQ(span->Context().trace_id, remote.trace_id);
  span->End();
  EXPECT_TRUE(f.exporter->exported.empty());
}

TEST(TracerTest, OkStatusIsFinalAndDescriptionsOnlyStayWithErrors) {
  Fixture f;
  auto [c, span] = f.tracer.Start(ctx::Background(), "s");
  span->SetStatus(StatusCode::kOk, "fine");
  span->SetStatus(StatusCode::kError, "too late");
  span->End();
  ASSERT_EQ(f.exporter->exported.size(), 1u);
  EXPECT_EQ(f.exporter->exported[0].status.code, StatusCode::kOk);
  EXPECT_EQ(f.exporter->exported[0].status.description, "");
  EXPECT_EQ(StatusCodeName(StatusCode::kOk), "Ok");
}

TEST(TracerProviderTest, ExportErrorsGoToTheErrorHandlerAndShutdownStopsExports) {
  Fixture f;
  f.exporter->fail = true;
  std::vector<std::string> handled;
  SetErrorHandler([&](const errors::Error& e) { handled.push_back(e.Message()); });
  f.tracer.Start(ctx::Background(), "a").second->End();
  SetErrorHandler(nullptr);
  EXPECT_EQ(handled, std::vector<std::string>{"disk full"});

  auto [c, late] = f.tracer.Start(ctx::Background(), "late");
  EXPECT_TRUE(f.provider->Shutdown(ctx::Background()));
  EXPECT_EQ(f.exporter->shutdowns, 1);
  late->End();
  EXPECT_EQ(f.exporter->exported.size(), 1u);
}

TEST(TracerProviderTest, ProcessWideProviderIsReplaceable) {
  Fixture f;
  auto [c, nowhere] = GetTracerProvider()->GetTracer("x").Start(ctx::Background(), "before");
  nowhere->End();
  SetTracerProvider(f.provider);
  GetTracerProvider()->GetTracer("x").Start(ctx::Background(), "after").second->End();
  ASSERT_EQ(f.exporter->exported.size(), 1u);
  EXPECT_EQ(f.exporter->exported[0].name, "after");
}

}  // namespace
}  // namespace trace
