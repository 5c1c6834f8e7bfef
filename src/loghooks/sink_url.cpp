#include <charconv>
#include <cstdlib>
#include <mutex>

#include "appdir/appdir.h"
#include "loghooks/bridge.h"
#include "loghooks/rotated_file.h"
#include "pathutil/pathutil.h"
#include "urlparse/query.h"

namespace loghooks {
namespace {

constexpr std::string_view kKeyKeep = "keep";
constexpr std::string_view kKeyLogDir = "log-dir";
constexpr std::string_view kKeyMaxSize = "max-size";
constexpr std::string_view kKeyPrefix = "prefix";
constexpr std::string_view kKeySuffix = "suffix";

template <class T>
errors::Result<T> ParseNumber(std::string_view key, const std::string& text) {
  if (text.empty()) return T{0};
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return errors::Fail(errors::Errorf("decoding sink URL: %s: invalid number %q", key, text));
  }
  return v;
}

errors::Result<std::shared_ptr<sinklog::Sink>> LogSinkFactory(const urlparse::URL& url) {
  auto options = OptionsFromURL(url);
  if (!options) return errors::Fail(options.error());
  auto hook = NewRotatedFileLogHook({}, std::move(*options));
  if (!hook) return errors::Fail(hook.error());
  return std::shared_ptr<sinklog::Sink>(std::move(*hook));
}

}  // namespace

errors::Result<std::string> RotatedLogFileOptions::AsURL() const {
  const std::string query = urlparse::EncodeQuery({
      {std::string(kKeyKeep), std::to_string(FilesToKeep)},
      {std::string(kKeyLogDir), LogDir},
      {std::string(kKeyMaxSize), std::to_string(MaxFileSize)},
      {std::string(kKeyPrefix), FilePrefix},
      {std::string(kKeySuffix), FileSuffix},
  });
  return std::string(kLogDirScheme) + ":?" + query;
}

errors::Result<RotatedLogFileOptions> OptionsFromURL(const urlparse::URL& url) {
  auto query = urlparse::ParseQuery(url.RawQuery);
  if (!query) return errors::Fail(errors::Errorf("decoding sink URL: %w", query.error()));
  RotatedLogFileOptions o;
  if (const std::string* v = urlparse::QueryGet(*query, kKeyLogDir)) o.LogDir = *v;
  if (const std::string* v = urlparse::QueryGet(*query, kKeyPrefix)) o.FilePrefix = *v;
  if (const std::string* v = urlparse::QueryGet(*query, kKeySuffix)) o.FileSuffix = *v;
  if (const std::string* v = urlparse::QueryGet(*query, kKeyKeep)) {
    auto n = ParseNumber<int64_t>(kKeyKeep, *v);
    if (!n) return errors::Fail(n.error());
    o.FilesToKeep = *n;
  }
  if (const std::string* v = urlparse::QueryGet(*query, kKeyMaxSize)) {
    auto n = ParseNumber<uint64_t>(kKeyMaxSize, *v);
    if (!n) return errors::Fail(n.error());
    o.MaxFileSize = *n;
  }
  return o;
}

void RegisterLogSinks() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The scheme is ours alone and valid, so registering cannot fail.
    (void)sinklog::RegisterSink(kLogDirScheme, LogSinkFactory);
  });
}

errors::Status FileLogHooks(std::string_view name) {
  auto hook = OpenFileLogHooks(name);
  if (!hook) return errors::Fail(hook.error());
  return {};
}

errors::Result<std::shared_ptr<RotatedFileLogHook>> OpenFileLogHooks(std::string_view name) {
  SetLevel(legacylog::Level::kDebug);
  const auto dirs = appdir::Current();
  if (!dirs) return errors::Fail(errors::New("no appdir configured"));
  RotatedLogFileOptions options;
  options.LogDir = pathutil::Join({dirs->Logs, name});
  auto hook = NewRotatedFileLogHook(legacylog::AllLevels(), std::move(options));
  if (!hook) return errors::Fail(hook.error());
  legacylog::Standard().AddHook(*hook);
  return *hook;
}

bool IsVdkDebugEnabled() {
  const char* v = std::getenv("VDK_DEBUG");
  return v != nullptr && *v != '\0';
}

}  // namespace loghooks
