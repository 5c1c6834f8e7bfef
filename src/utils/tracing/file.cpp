#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "errors/syserr.h"
#include "sysfd/sysfd.h"
#include "timestamp/local.h"
#include "utils/tracing/attrs.h"
#include "utils/tracing/tracing.h"

namespace utils::tracing {
namespace detail {
namespace {

jsonw::Value ToJSON(const trace::AttrValue& v) {
  return std::visit(
      [](const auto& x) -> jsonw::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x.begin(); } && !std::is_same_v<T, std::string>) {
          jsonw::Value arr = jsonw::Value::MakeArray();
          for (const auto& e : x) arr.Append(jsonw::Value(static_cast<typename T::value_type>(e)));
          return arr;
        } else {
          return jsonw::Value(x);
        }
      },
      v);
}

}  // namespace

jsonw::Value TagsObject(const std::vector<trace::KeyValue>& attrs) {
  std::map<std::string, const trace::AttrValue*> latest;
  for (const auto& kv : attrs) latest[kv.key] = &kv.value;
  jsonw::Value obj = jsonw::Value::MakeObject();
  for (const auto& [key, value] : latest) obj.Set(key, ToJSON(*value));
  return obj;
}

slog::Attr ToLogAttr(const trace::KeyValue& kv) {
  return std::visit(
      [&](const auto& x) -> slog::Attr {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, bool> ||
                      std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
                      std::is_same_v<T, std::string>) {
          return slog::Any(kv.key, x);
        } else {
          auto text = jsonw::Encode(ToJSON(x), jsonw::KeyOrder::kDeclared);
          return slog::String(kv.key, text ? *text : text.error().Message());
        }
      },
      kv.value);
}

}  // namespace detail

namespace {

// A descriptor of our own, closed with the last reference.
class FdStream final : public ByteStream {
 public:
  FdStream(sysfd::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  errors::Status Write(std::string_view data) override {
    // The first write carries the whole line, which keeps concurrent lines
    // whole in a file opened for appending.
    const sysfd::WriteResult r = sysfd::WriteAll(fd_.get(), data);
    if (r.err != 0) return errors::Fail(errors::PathErrno("write", path_, r.err));
    return {};
  }

 private:
  const sysfd::Fd fd_;
  const std::string path_;
};

}  // namespace

errors::Status File::Export(const trace::SpanData& span) {
  auto start = timestamp::Local(timestamp::FromTimePoint(span.start)).FormatRFC3339();
  if (!start) return errors::Fail(start.error());
  jsonw::Value line = jsonw::Value::MakeObject();
  line.Set("operation", span.name)
      .Set("start", *start)
      .Set("duration",
           static_cast<int64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(span.end - span.start).count()))
      .Set("traceID", span.context.trace_id.String())
      .Set("spanID", span.context.span_id.String())
      .Set("tags", detail::TagsObject(span.attributes))
      .Set("status", std::string(trace::StatusCodeName(span.status.code)));
  auto text = jsonw::Encode(line, jsonw::KeyOrder::kDeclared);
  if (!text) return errors::Fail(text.error());
  *text += '\n';
  return writer_->Write(*text);
}

std::shared_ptr<File> NewFile(std::shared_ptr<ByteStream> writer) {
  return std::make_shared<File>(std::move(writer));
}

errors::Result<std::shared_ptr<ByteStream>> OpenProfileFile(const std::string& path) {
  sysfd::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kProfileFileMode));
  if (!fd) return errors::Fail(errors::PathErrno("open", path, errno));
  return std::shared_ptr<ByteStream>(std::make_shared<FdStream>(std::move(fd), path));
}

errors::Result<std::shared_ptr<trace::TracerProvider>> NewTracerFromEnvironment(
    const slog::Logger& logger) {
  const slog::Logger traced = logger.With(slog::String("t", "trace"));
  const char* path = std::getenv(std::string(kProfileFileEnv).c_str());
  if (path == nullptr || *path == '\0') return NewLogTracer(traced);
  auto stream = OpenProfileFile(path);
  if (!stream) return errors::Fail(stream.error());
  return NewCombinedTracer(traced, std::move(*stream));
}

}  // namespace utils::tracing
