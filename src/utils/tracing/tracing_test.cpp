#include "utils/tracing/tracing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "slog/capture.h"
#include "testing/testing.h"

namespace utils::tracing {
namespace {

using namespace std::chrono_literals;

class MemoryStream : public ByteStream {
 public:
  errors::Status Write(std::string_view data) override {
    if (fail) return errors::Fail(fail);
    writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes;
  errors::Error fail;
};

trace::SpanData MakeSpan() {
  trace::SpanData s;
  s.name = "cli.ssh";
  for (uint8_t i = 0; i < 16; ++i) s.context.trace_id.bytes[i] = i + 1;
  for (uint8_t i = 0; i < 8; ++i) s.context.span_id.bytes[i] = 0xa0 + i;
  s.context.sampled = true;
  s.start = trace::TimePoint(1709647629s + 250ms);  // 2024-03-05T14:07:09.25Z
  s.end = s.start + 1500ms;
  return s;
}

TEST(FileTest, WritesOneCompactJSONLinePerSpan) {
  vdktest::ScopedTimeZone utc("UTC0");
  auto stream = std::make_shared<MemoryStream>();
  trace::SpanData span = MakeSpan();
  span.attributes = {trace::String("host", "a<b&c")};
  ASSERT_TRUE(NewFile(stream)->Export(span));
  ASSERT_EQ(stream->writes.size(), 1u);
  EXPECT_EQ(stream->writes[0],
            "{\"operation\":\"cli.ssh\",\"start\":\"2024-03-05T14:07:09.25Z\","
            "\"duration\":1500000000,\"traceID\":\"0102030405060708090a0b0c0d0e0f10\","
            "\"spanID\":\"a0a1a2a3a4a5a6a7\",\"tags\":{\"host\":\"a\\u003cb\\u0026c\"},"
            "\"status\":\"Unset\"}\n");
}

TEST(FileTest, TagsAreSortedTheLastValueOfAKeyWinsAndNoneGiveAnEmptyObject) {
  auto stream = std::make_shared<MemoryStream>();
  trace::SpanData span = MakeSpan();
  span.status.code = trace::StatusCode::kError;
  ASSERT_TRUE(NewFile(stream)->Export(span));
  EXPECT_NE(stream->writes[0].find("\"tags\":{},\"status\":\"Error\"}"), std::string::npos);

  span.attributes = {trace::Int64("z", 1), trace::Bool("a", true), trace::Int64("z", 2),
                     trace::StringSlice("m", {"x", "y"}), trace::Float64("f", 0.5)};
  ASSERT_TRUE(NewFile(stream)->Export(span));
  EXPECT_NE(stream->writes[1].find("\"tags\":{\"a\":true,\"f\":0.5,\"m\":[\"x\",\"y\"],\"z\":2}"),
            std::string::npos)
      << stream->writes[1];

  span.attributes = {trace::Float64("bad", std::nan(""))};
  EXPECT_FALSE(NewFile(stream)->Export(span));
  EXPECT_EQ(stream->writes.size(), 2u);  // nothing written
}

TEST(LogWriterTest, LogsTheSpanAndEachOfItsEvents) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  trace::SpanData span = MakeSpan();
  span.attributes = {trace::String("k", "v")};
  span.events = {{"first", span.start + 1ms, {trace::Int64("n", 1)}},
                 {"second", span.start + 2ms, {}}};
  ASSERT_TRUE(NewLogWriter(slog::Logger(capture))->Export(span));
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "RecordSpan");
  EXPECT_EQ(records[0].level, slog::Level::kInfo);
  std::vector<std::string> keys;
  for (const auto& a : records[0].attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"operation", "start", "duration", "traceID", "spanID",
                                            "tags", "status"}));
  EXPECT_EQ(records[0].Find("duration")->value.AsDuration(), 1500ms);
  EXPECT_EQ(records[0].Find("tags")->value.AsString(), "{\"k\":\"v\"}");
  EXPECT_EQ(records[0].Find("status")->value.AsString(), "Unset");
  EXPECT_EQ(records[1].message, "RecordSpanLog");
  EXPECT_EQ(records[1].Find("logN")->value.AsInt64(), 0);
  EXPECT_EQ(records[1].Find("name")->value.AsString(), "first");
  EXPECT_EQ(records[1].attrs.back(), slog::Int64("n", 1));
  EXPECT_EQ(records[2].Find("logN")->value.AsInt64(), 1);
  EXPECT_EQ(records[2].Find("spanID")->value.AsString(), "a0a1a2a3a4a5a6a7");
}

TEST(CombinedSpanExporterTest, AFailingWriterEndsTheExportAfterTheLogHasTheSpan) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  auto stream = std::make_shared<MemoryStream>();
  const errors::Error disk_full = errors::New("disk full");
  stream->fail = disk_full;
  auto exporter = NewCombinedSpanExporter({NewLogWriter(slog::Logger(capture)), NewFile(stream)});
  const std::vector<trace::SpanData> spans = {MakeSpan(), MakeSpan()};
  auto st = exporter->ExportSpans(ctx::Background(), spans);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error writing span to file: disk full");
  EXPECT_TRUE(errors::Is(st.error(), disk_full));
  EXPECT_EQ(capture->Records().size(), 1u);  // the second span was not exported

  ASSERT_TRUE(exporter->Shutdown(ctx::Background()));
  stream->fail = errors::Error();
  auto closed = exporter->ExportSpans(ctx::Background(), spans);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "exporter is shut down");
  EXPECT_TRUE(stream->writes.empty());
  EXPECT_EQ(capture->Records().size(), 1u);
}

TEST(TracerFromEnvironmentTest, SpansReachTheLogAndTheProfileFile) {
  vdktest::TempDir dir;
  const auto path = dir.Path() / "profile.jsonl";
  auto capture = std::make_shared<slog::CaptureHandler>();
  {
    vdktest::ScopedEnv env(std::string(kProfileFileEnv), path.string());
    auto provider = NewTracerFromEnvironment(slog::Logger(capture));
    ASSERT_TRUE(provider) << provider.error().Message();
    auto tracer = (*provider)->GetTracer(std::string(kTracerName));
    auto [c, parent] = tracer.Start(ctx::Background(), "cli.version");
    auto [c2, child] = tracer.Start(c, "cache.get", {trace::String("key", "k1")});
    child->End();
    parent->End();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string lines = vdktest::ReadFile(path);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_TRUE(lines.starts_with("{\"operation\":\"cache.get\",")) << lines;
  EXPECT_NE(lines.find("\"tags\":{\"key\":\"k1\"}"), std::string::npos);
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].attrs.front(), slog::String("t", "trace"));
  EXPECT_EQ(records[1].Find("operation")->value.AsString(), "cli.version");

  // Without the variable, spans are only logged.
  vdktest::ScopedEnv unset(std::string(kProfileFileEnv), std::nullopt);
  auto log_only = NewTracerFromEnvironment(slog::Logger(capture));
  ASSERT_TRUE(log_only);
  (*log_only)->GetTracer("vdk").Start(ctx::Background(), "x").second->End();
  EXPECT_EQ(capture->Records().size(), 3u);
  EXPECT_EQ(vdktest::ReadFile(path), lines);

  vdktest::ScopedEnv bad(std::string(kProfileFileEnv), (dir.Path() / "no/such/file").string());
  EXPECT_FALSE(NewTracerFromEnvironment(slog::Logger(capture)));
}

}  // namespace
}  // namespace utils::tracing
