#include "vdk/logging.h"

#include <unistd.h>

#include <array>

#include "appdir/appdir.h"
#include "legacylog/legacylog.h"
#include "logfields/logfields.h"
#include "loghooks/bridge.h"
#include "loghooks/rotated_file.h"
#include "pathutil/pathutil.h"
#include "sinklog/sinklog.h"
#include "slog/slog.h"
#include "urlparse/redact.h"
#include "version/version.h"

namespace vdk {
namespace {

// The options whose values are secrets: the enrolment token, secret values
// and a new service-account password.
constexpr std::array<std::string_view, 3> kSecretOptions = {"token", "value", "new-password"};

// The option name of a flag argument ("--value=x" -> "value"), or empty.
std::string_view OptionName(std::string_view arg, bool* has_value) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  size_t eq = arg.find('=');
  *has_value = eq != std::string_view::npos;
  return arg.substr(0, eq);
}

bool IsSecretOption(std::string_view name) {
  for (std::string_view s : kSecretOptions) {
    if (name == s) return true;
  }
  return false;
}

// The argument with the user part of every URL in it hidden: in the
// argument itself ("https://TOKEN@h/", "u:pw@proxy:3128", a remote command
// that holds a URL), or in the value of an option given after "="
// ("--url=https://u:pw@h/"). A name before a host alone (the ssh target
// "ann@web01", "--user alice@example.com") names someone and stays.
std::string HideURLUserInfo(const std::string& arg) {
  if (arg.starts_with('-')) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) return arg;
    return arg.substr(0, eq + 1) +
           urlparse::RedactUserInfoInText(std::string_view(arg).substr(eq + 1));
  }
  return urlparse::RedactUserInfoInText(arg);
}

}  // namespace

std::vector<std::string> RedactArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool redact_next = false;
  bool flags_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (redact_next) {
      out.emplace_back(kRedacted);
      redact_next = false;
      continue;
    }
    if (i == 0) {
      out.push_back(a);
      continue;
    }
    if (flags_ended) {
      out.push_back(urlparse::RedactUserInfoInText(a));
      continue;
    }
    if (a == "--") flags_ended = true;
    bool has_value = false;
    std::string_view name = OptionName(a, &has_value);
    if (!name.empty() && IsSecretOption(name)) {
      if (has_value) {
        out.push_back(a.substr(0, a.find('=') + 1) + std::string(kRedacted));
      } else {
        out.push_back(a);
        redact_next = true;
      }
      continue;
    }
    out.push_back(HideURLUserInfo(a));
  }
  return out;
}

errors::Status InitLogging(const std::vector<std::string>& args) {
  loghooks::RegisterLogSinks();
  auto dirs = appdir::Current();
  if (!dirs) return errors::Fail(errors::New("no per-user directories"));
  const std::string log_dir = pathutil::Join({dirs->Logs, kLogFolder});

  loghooks::RotatedLogFileOptions options;
  options.LogDir = log_dir;
  options.FilePrefix = std::string(kLogFilePrefix);
  options.FileSuffix = std::string(kLogFileSuffix);
  options.FilesToKeep = kLogFilesToKeep;
  auto url = options.AsURL();
  if (!url) return errors::Fail(url.error());

  std::vector<std::string> outputs{*url};
  if (loghooks::IsVdkDebugEnabled()) outputs.emplace_back("stderr");
  auto sink = sinklog::Open(outputs);
  if (!sink) return errors::Fail(sink.error());
  sinklog::AtomicLevel level = loghooks::SinkAtomicLevel();
  level.Set(sinklog::Level::kDebug);
  sinklog::Logger logger = sinklog::Logger(*sink, level).WithEncoder(&sinklog::FormatConsoleEntry);

  loghooks::SetDefaultStructuredLogger(logger, false);

  legacylog::Logger& legacy = legacylog::Standard();
  legacy.AddHook(loghooks::NewLegacyLogBridgeHook(legacylog::AllLevels(), logger));
  legacy.SetFormatter(std::make_shared<loghooks::NoopFormatter>());
  legacy.SetOutput([](std::string_view) {});

  loghooks::SetLevel(legacylog::Level::kDebug);

  std::vector<slog::Attr> attrs{
      logfields::Strings("args", RedactArgs(args)),
      slog::String("logDirectory", log_dir),
      slog::String("version", version::Version()),
      slog::Int64("pid", static_cast<int64_t>(::getpid())),
  };
  for (slog::Attr& a : logfields::WithProxyEnv()) attrs.push_back(std::move(a));
  slog::Default().LogAttrs(slog::Level::kInfo, "vdk command", std::move(attrs));
  return {};
}

}  // namespace vdk
