#include "loghooks/rotated_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "appdir/appdir.h"
#include "errors/syserr.h"
#include "loghooks/bridge.h"
#include "slog/capture.h"
#include "testing/testing.h"

namespace loghooks {
namespace {

namespace fs = std::filesystem;

// 2024-03-05T14:07:09Z.
constexpr int64_t kBaseUnix = 1709647629;

// A clock that tests move by hand.
struct FakeClock {
  std::shared_ptr<timestamp::Time> now =
      std::make_shared<timestamp::Time>(timestamp::Unix(kBaseUnix, 0));
  ClockFunc Func() const {
    return [now = now] { return *now; };
  }
  void Advance(std::chrono::seconds d) { *now = now->Add(d); }
};

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Captures what the process-wide structured logger receives while it lives.
struct CapturedDefault {
  CapturedDefault() { slog::SetDefault(slog::Logger(capture)); }
  ~CapturedDefault() { slog::SetDefault(saved); }
  std::shared_ptr<slog::CaptureHandler> capture = std::make_shared<slog::CaptureHandler>();
  const slog::Logger saved = slog::Default();
};

RotatedLogFileOptions Options(const fs::path& dir, const FakeClock& clock) {
  RotatedLogFileOptions o;
  o.LogDir = dir.string();
  o.Clock = clock.Func();
  return o;
}

TEST(FileTimeTest, StampsCarryTheOffsetsWholeHoursAndReadBack) {
  const timestamp::Time t = timestamp::Unix(kBaseUnix, 0);
  struct {
    int32_t offset;
    const char* want;
  } cases[] = {
      {0, "2024-03-05T14_07_09Z_00"},
      {-8 * 3600, "2024-03-05T06_07_09-08_00"},
      {5 * 3600 + 1800, "2024-03-05T19_37_09+05_00"},
  };
  for (const auto& c : cases) {
    auto stamp = FormatFileTime(t.In(c.offset));
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, c.want);
  }
  EXPECT_EQ(ParseFileTime("2024-03-05T06_07_09-08_00"), t);
  EXPECT_EQ(ParseFileTime("2024-03-05T14_07_09Z_00"), t);
  for (const char* bad : {"", "garbage", "2024-03-05T14_07_09Z", "2024-03-05T14_07_09+05_30",
                          "2024-02-30T14_07_09Z_00", "2024-03-05T14:07:09Z_00"}) {
    EXPECT_FALSE(ParseFileTime(bad).has_value()) << bad;
  }
}

TEST(RotatedFileLogHookTest, CreatesMissingDirectoriesAndOpensAStampedFile) {
  vdktest::TempDir tmp;
  FakeClock clock;
  const fs::path dir = tmp.Path() / "a" / "b" / "logs";
  auto hook = NewRotatedFileLogHook({}, Options(dir, clock));
  ASSERT_TRUE(hook) << hook.error().Message();
  EXPECT_EQ(Names(dir), std::vector<std::string>{"logfile-2024-03-05T14_07_09Z_00.txt"});
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir / "logfile-2024-03-05T14_07_09Z_00.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ((*hook)->FilesToKeep(), kDefaultFilesToKeep);
  EXPECT_EQ((*hook)->MaxFileSize(), kDefaultMaxFileSize);

  ASSERT_TRUE((*hook)->Write("one line\n"));
  EXPECT_EQ(vdktest::ReadFile(dir / "logfile-2024-03-05T14_07_09Z_00.txt"), "one line\n");
  EXPECT_EQ((*hook)->Written(), 9u);
}

TEST(RotatedFileLogHookTest, EachStartOpensANewFileAndOnlyTheNewestAreKept) {
  vdktest::TempDir tmp;
  FakeClock clock;
  const fs::path dir = tmp.Path();
  // Matching names that are not time stamps count as the oldest; files
  // without the prefix or the suffix are never touched.
  vdktest::WriteFile(dir / "logfile-not-a-time.txt", "x");
  vdktest::WriteFile(dir / "other-2020-01-01T00_00_00Z_00.txt", "x");
  vdktest::WriteFile(dir / "logfile-2020-01-01T00_00_00Z_00.log", "x");
  for (int start = 0; start < 11; ++start) {
    auto hook = NewRotatedFileLogHook({}, Options(dir, clock));
    ASSERT_TRUE(hook) << hook.error().Message();
    clock.Advance(std::chrono::seconds(1));
  }
  const auto names = Names(dir);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.ends_with(".txt"); }),
            11);  // ten kept, plus the one without the prefix
  EXPECT_FALSE(fs::exists(dir / "logfile-not-a-time.txt"));
  EXPECT_FALSE(fs::exists(dir / "logfile-2024-03-05T14_07_09Z_00.txt"));  // the oldest start
  EXPECT_TRUE(fs::exists(dir / "logfile-2024-03-05T14_07_10Z_00.txt"));
  EXPECT_TRUE(fs::exists(dir / "logfile-2024-03-05T14_07_19Z_00.txt"));
  EXPECT_TRUE(fs::exists(dir / "other-2020-01-01T00_00_00Z_00.txt"));
  EXPECT_TRUE(fs::exists(dir / "logfile-2020-01-01T00_00_00Z_00.log"));
}

TEST(RotatedFileLogHookTest, SizeLimitIsCheckedBeforeEachAppend) {
  vdktest::TempDir tmp;
  FakeClock clock;
  RotatedLogFileOptions o = Options(tmp.Path(), clock);
  o.MaxFileSize = 100;
  o.FilePrefix = "vdk-";
  o.FileSuffix = ".log";
  auto hook = NewRotatedFileLogHook({}, o);
  ASSERT_TRUE(hook);
  const std::string entry(59, 'e');
  const std::string first = (*hook)->CurrentPath();
  ASSERT_TRUE((*hook)->Write(entry + "\n"));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE((*hook)->Write(entry + "\n"));  // crosses 100 bytes, still the old file
  EXPECT_EQ((*hook)->CurrentPath(), first);
  ASSERT_TRUE((*hook)->Write(entry + "\n"));
  EXPECT_NE((*hook)->CurrentPath(), first);
  EXPECT_EQ(vdktest::ReadFile(first).size(), 120u);
  EXPECT_EQ(vdktest::ReadFile((*hook)->CurrentPath()).size(), 60u);
  EXPECT_EQ(Names(tmp.Path()), (std::vector<std::string>{"vdk-2024-03-05T14_07_09Z_00.log",
                                                         "vdk-2024-03-05T14_07_10Z_00.log"}));
}

TEST(RotatedFileLogHookTest, ConcurrentWritersLoseNoLineAndSplitNoneAcrossFiles) {
  vdktest::TempDir tmp;
  FakeClock clock;
  RotatedLogFileOptions o = Options(tmp.Path(), clock);
  // Each call moves the clock on, so every rotation gets its own name; the
  // writer calls its clock under its lock.
  o.Clock = [now = clock.now] { return *now = now->Add(std::chrono::seconds(1)); };
  o.MaxFileSize = 1000;
  o.FilesToKeep = 1000;
  auto hook = NewRotatedFileLogHook({}, o);
  ASSERT_TRUE(hook);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i);
        (void)(*hook)->Write(line + std::string(49 - line.size(), '.') + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t lines = 0;
  for (const auto& name : Names(tmp.Path())) {
    const std::string text = vdktest::ReadFile(tmp.Path() / name);
    EXPECT_LE(text.size(), 1000u + 49u) << name;  // the crossing line ends a file
    EXPECT_EQ(text.size() % 50, 0u) << name;
    lines += text.size() / 50;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST(RotatedFileLogHookTest, FileOlderThanSeventyTwoHoursIsReplacedAtTheNextEntry) {
  vdktest::TempDir tmp;
  FakeClock clock;
  auto hook = NewRotatedFileLogHook({}, Options(tmp.Path(), clock));
  ASSERT_TRUE(hook);
  const std::string first = (*hook)->CurrentPath();
  clock.Advance(std::chrono::hours(72) - std::chrono::seconds(1));
  ASSERT_TRUE((*hook)->Write("young\n"));
  EXPECT_EQ((*hook)->CurrentPath(), first);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE((*hook)->Write("old\n"));
  EXPECT_NE((*hook)->CurrentPath(), first);
  EXPECT_EQ(vdktest::ReadFile((*hook)->CurrentPath()), "old\n");
}

TEST(RotatedFileLogHookTest, WithoutAFileSyncAndCloseFailAndTheNextAppendTriesAgain) {
  vdktest::TempDir tmp;
  FakeClock clock;
  const fs::path dir = tmp.Path() / "logs";
  auto hook = NewRotatedFileLogHook({}, Options(dir, clock));
  ASSERT_TRUE(hook);
  ASSERT_TRUE((*hook)->Close());
  auto sync = (*hook)->Sync();
  ASSERT_FALSE(sync);
  EXPECT_TRUE(errors::IsErrno(sync.error(), EINVAL));
  EXPECT_FALSE((*hook)->Close());

  fs::remove_all(dir);
  CapturedDefault log;
  auto failed = (*hook)->Write("lost\n");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::IsErrno(failed.error(), ENOENT));
  auto records = log.capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Error creating logfile!");
  ASSERT_NE(records[0].Find("logfile"), nullptr);

  fs::create_directory(dir);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE((*hook)->Write("back\n"));
  EXPECT_EQ(vdktest::ReadFile((*hook)->CurrentPath()), "back\n");
  EXPECT_TRUE((*hook)->Sync());
}

TEST(RotatedFileLogHookTest, ConstructionFailsWhenTheDirectoryCannotBeMade) {
  vdktest::TempDir tmp;
  vdktest::WriteFile(tmp.Path() / "file", "x");
  CapturedDefault log;
  auto hook = NewRotatedFileLogHook({}, Options(tmp.Path() / "file" / "logs", FakeClock()));
  ASSERT_FALSE(hook);
  EXPECT_TRUE(errors::IsErrno(hook.error(), ENOTDIR));
  auto records = log.capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Error creating log directory!");
  EXPECT_NE(records[0].Find("error"), nullptr);
}

TEST(SinkURLTest, OptionsTravelAsAFormQuery) {
  RotatedLogFileOptions o;
  o.LogDir = "/tmp/logs";
  EXPECT_EQ(*o.AsURL(), "vdk-log-dir:?keep=0&log-dir=%2Ftmp%2Flogs&max-size=0&prefix=&suffix=");
  o.FilesToKeep = 30;
  o.FilePrefix = "vdk-";
  o.FileSuffix = ".log";
  EXPECT_EQ(*o.AsURL(),
            "vdk-log-dir:?keep=30&log-dir=%2Ftmp%2Flogs&max-size=0&prefix=vdk-&suffix=.log");

  auto back = OptionsFromURL(*urlparse::Parse(*o.AsURL() + "&colour=blue"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->LogDir, "/tmp/logs");
  EXPECT_EQ(back->FilesToKeep, 30);
  EXPECT_EQ(back->FilePrefix, "vdk-");
  EXPECT_EQ(back->FileSuffix, ".log");
  for (const char* bad :
       {"vdk-log-dir:?keep=many", "vdk-log-dir:?max-size=-1", "vdk-log-dir:?keep=1x"}) {
    EXPECT_FALSE(OptionsFromURL(*urlparse::Parse(bad))) << bad;
  }
}

TEST(SinkURLTest, RegisteredSchemeOpensARotatingWriterWithDefaultsForZeroes) {
  vdktest::TempDir tmp;
  RegisterLogSinks();
  RegisterLogSinks();  // later calls do nothing
  RotatedLogFileOptions o;
  o.LogDir = (tmp.Path() / "vdk").string();
  auto sink = sinklog::OpenSink(*o.AsURL());
  ASSERT_TRUE(sink) << sink.error().Message();
  auto* hook = dynamic_cast<RotatedFileLogHook*>(sink->get());
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->FilesToKeep(), kDefaultFilesToKeep);
  EXPECT_EQ(hook->MaxFileSize(), kDefaultMaxFileSize);
  EXPECT_EQ(hook->FilePrefix(), kDefaultFilePrefix);
  EXPECT_EQ(hook->FileSuffix(), kDefaultFileSuffix);

  sinklog::Logger logger(*sink, sinklog::AtomicLevel(sinklog::Level::kDebug));
  logger.Log(sinklog::Level::kInfo, "through the sink");
  EXPECT_NE(vdktest::ReadFile(hook->CurrentPath()).find("msg=\"through the sink\""),
            std::string::npos);
  EXPECT_FALSE(sinklog::OpenSink("vdk-log-dir:?keep=x&log-dir=" + o.LogDir));
}

TEST(FileLogHooksTest, LegacyEntriesLandInTheNamedDirectoryUnderLogs) {
  vdktest::TempHome home;
  appdir::SetCurrent(appdir::New("VdkTest"));
  ASSERT_TRUE(FileLogHooks("helper"));
  EXPECT_EQ(legacylog::Standard().GetLevel(), legacylog::Level::kDebug);
  legacylog::Standard().SetOutput(nullptr);
  legacylog::Standard().Log(legacylog::Level::kDebug, "from the legacy logger",
                            {slog::String("user", "ann")});
  const fs::path dir = fs::path(appdir::Current()->Logs) / "helper";
  const auto names = Names(dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("logfile-")) << names[0];
  EXPECT_NE(vdktest::ReadFile(dir / names[0]).find("msg=\"from the legacy logger\" user=ann\n"),
            std::string::npos);
}

TEST(IsVdkDebugEnabledTest, OnlyANonEmptyValueTurnsItOn) {
  struct {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{std::nullopt, false}, {"", false}, {"1", true}, {"false", true}};
  for (const auto& c : cases) {
    vdktest::ScopedEnv env("VDK_DEBUG", c.value);
    EXPECT_EQ(IsVdkDebugEnabled(), c.want) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace loghooks
