#include "local/diag/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "appdir/appdir.h"
#include "errors/syserr.h"
#include "local/diag/diag_test_util.h"
#include "local/state/state.h"
#include "testing/temp_home.h"
#include "timestamp/timestamp.h"

namespace local::diag {
namespace {

using testutil::Find;
using testutil::Names;
using testutil::ReadZip;
using json = nlohmann::json;
namespace fs = std::filesystem;

void WriteText(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Each test has its own HOME, TMPDIR and per-user directories.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = appdir::Current();
    dirs_ = appdir::New(appdir::kAppName);
    appdir::SetCurrent(dirs_);
  }
  void TearDown() override {
    if (saved_) appdir::SetCurrent(*saved_);
  }
  std::unique_ptr<D> NewBundle() {
    auto d = D::New();
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
  }

  vdktest::TempHome home_{vdktest::TempHome::Options{.set_tmpdir = true}};
  appdir::Appdir dirs_;
  std::optional<appdir::Appdir> saved_;
};

// A provider that deletes a file when it opens, after an earlier provider
// listed it.
class Remover final : public Provider {
 public:
  explicit Remover(fs::path p) : p_(std::move(p)) {}
  std::string Name() const override { return "remover"; }
  errors::Status Open(const ctx::Context&) override {
    fs::remove(p_);
    return {};
  }
  errors::Result<std::vector<DataPtr>> GetData(const ctx::Context&) override {
    return errors::Fail(errors::New("no data today"));
  }

 private:
  fs::path p_;
};

// Every text the archive copies goes with URL user parts masked, also
// across the copy's blocks and in a tool's output; an
// entry that is not text (a NUL in its first block) goes as it is.
TEST_F(BundleTest, TextEntriesGoWithURLUserPartsMaskedAndBinaryOnesAsTheyAre) {
  const fs::path logs = home_.Path() / "logs";
  fs::create_directories(logs);
  const std::string line = "msg=\"proxy \\\"http://alice:S3CRET@proxy.corp:3128\\\"\"\n";
  const std::string shown = "msg=\"proxy \\\"http://xxxxx:xxxxx@proxy.corp:3128\\\"\"\n";
  std::string big, want;
  while (big.size() < 200 * 1024) {
    big += line;
    want += shown;
  }
  WriteText(logs / "big.log", big);
  const std::string binary = std::string("\x1f\x8b") + '\0' + "http://alice:S3CRET@proxy.corp:3128";
  WriteText(logs / "old.log.gz", binary);
  auto d = NewBundle();
  ASSERT_TRUE(d);
  (void)d->AddProvider(NewFileProvider("logs", logs.string()));
  (void)d->AddProvider(
      NewExecProvider("cmd/env.txt", "/bin/sh", {"-c", "echo via TOKEN@proxy.corp:3128"}));
  ASSERT_TRUE(d->Gather(ctx::Background()));
  d->Close();

  auto entries = ReadZip(d->ZipPath());
  ASSERT_NE(Find(entries, "logs/big.log"), nullptr);
  EXPECT_TRUE(Find(entries, "logs/big.log")->content == want);
  ASSERT_NE(Find(entries, "cmd/env.txt"), nullptr);
  EXPECT_EQ(Find(entries, "cmd/env.txt")->content, "via xxxxx@proxy.corp:3128\n");
  ASSERT_NE(Find(entries, "logs/old.log.gz"), nullptr);
  EXPECT_EQ(Find(entries, "logs/old.log.gz")->content, binary);
  for (const auto& e : entries) {
    if (e.name == "logs/old.log.gz") continue;
    EXPECT_EQ(e.content.find("S3CRET"), std::string::npos) << e.name;
    EXPECT_EQ(e.content.find("TOKEN"), std::string::npos) << e.name;
  }
}

TEST_F(BundleTest, NewMakesAPrivateEmptyArchiveInTheTemporaryDirectory) {
  auto d = NewBundle();
  ASSERT_TRUE(d);
  const fs::path p = d->ZipPath();
  EXPECT_EQ(p.parent_path(), home_.Path() / "tmp");
  EXPECT_TRUE(p.filename().string().starts_with("vemo-ybx-diagnostics-"));
  EXPECT_EQ(p.extension(), ".zip");
  EXPECT_EQ(fs::file_size(p), 0u);
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_NE(NewBundle()->ZipPath(), d->ZipPath());
}

TEST_F(BundleTest, GathersEveryProviderInOrderAndRecordsEachFailure) {
  const fs::path logs = home_.Path() / "logs";
  fs::create_directories(logs / "sub.dir");
  WriteText(logs / "a.log", "first log\n");
  WriteText(logs / ".hidden.txt", "hidden\n");
  WriteText(logs / "noext", "not listed\n");
  WriteText(logs / "b.log", "vanishes\n");
  fs::permissions(logs / "a.log", fs::perms(0640));
  // b.log is listed, then vanishes before it is written: it gets a record
  // and no entry.

  auto d = NewBundle();
  ASSERT_TRUE(d);
  d->LookupUser = [] { return UserInfo{"1000", "100", "ann", "Ann A", "/home/ann"}; };
  (void)d->AddProvider(
      NewExecProvider("cmd/both.txt", "/bin/sh", {"-c", "echo one; echo two >&2; echo three"}));
  (void)d->AddProvider(NewExecProvider("cmd/fails.txt", "/bin/sh", {"-c", "echo lost; exit 3"}));
  (void)d->AddProvider(NewFileProvider("logs/vdk", logs.string()));
  (void)d->AddProvider(std::make_unique<Remover>(logs / "b.log"));
  (void)d->AddProvider(NewGlobProvider("none", (home_.Path() / "nothing*").string()));
  (void)d->AddProvider(NewFileProvider("logs/gone", (home_.Path() / "missing").string()));
  (void)d->AddProvider(NewJSONProvider("doc.json", jsonw::Value::MakeObject().Set("k", "v")));
  (void)d->AddProvider(NewDeviceInfoProvider(local::device::GatherModeClient, {},
                                             testutil::FakeDevices("{}", errors::New("no facts"))));
  ASSERT_TRUE(d->Gather(ctx::Background()));
  d->Close();

  auto entries = ReadZip(d->ZipPath());
  EXPECT_EQ(Names(entries), (std::vector<std::string>{
                                "cmd/both.txt", "cmd/fails.txt", "logs/vdk/.hidden.txt",
                                "logs/vdk/a.log", "logs/vdk/sub.dir", "doc.json",
                                "device/info.json", "meta/errors.json", "meta/metadata.json"}));
  for (const auto& e : entries) EXPECT_EQ(e.compress_type, 8) << e.name;
  EXPECT_EQ(Find(entries, "cmd/both.txt")->content, "one\ntwo\nthree\n");
  EXPECT_EQ(Find(entries, "cmd/both.txt")->mode, 0100644u);
  EXPECT_EQ(Find(entries, "cmd/fails.txt")->content, "");
  EXPECT_EQ(Find(entries, "logs/vdk/a.log")->content, "first log\n");
  EXPECT_EQ(Find(entries, "logs/vdk/a.log")->mode, 0100640u);
  EXPECT_EQ(Find(entries, "doc.json")->content, "{\n  \"k\": \"v\"\n}");
  EXPECT_EQ(Find(entries, "device/info.json")->content, "");

  const json errs = json::parse(Find(entries, "meta/errors.json")->content);
  ASSERT_EQ(errs.size(), 5u) << errs.dump();
  EXPECT_EQ(errs[0], (json{{"name", "exec:cmd/fails.txt"}, {"error", "exit status 3"}}));
  EXPECT_EQ(errs[1]["name"], "device-info");
  EXPECT_EQ(errs[1]["error"], "no facts");
  EXPECT_EQ(errs[2], (json{{"name", "remover"}, {"error", "no data today"}}));
  EXPECT_EQ(errs[3]["name"], "logs/vdk/b.log");
  EXPECT_NE(errs[3]["error"].get<std::string>().find("no such file or directory"),
            std::string::npos);
  EXPECT_EQ(errs[4]["name"], "logs/vdk/sub.dir");
  EXPECT_NE(errs[4]["error"].get<std::string>().find("is a directory"), std::string::npos);

  const json meta = json::parse(Find(entries, "meta/metadata.json")->content);
  EXPECT_EQ(meta["file_format"], "1");
  EXPECT_FALSE(meta["version"].get<std::string>().empty());
  EXPECT_EQ(meta["created_by"], (json{{"Uid", "1000"},
                                      {"Gid", "100"},
                                      {"Username", "ann"},
                                      {"Name", "Ann A"},
                                      {"HomeDir", "/home/ann"}}));
  auto created = timestamp::Parse(meta["created_at"].get<std::string>());
  EXPECT_TRUE(created) << meta["created_at"];
  // The metadata is written in the layout of the other documents.
  EXPECT_TRUE(Find(entries, "meta/metadata.json")->content.starts_with("{\n  \"file_format\": "));
}

TEST_F(BundleTest, ARunWithoutFailuresHasNoErrorListAndAnUnknownUserIsNull) {
  auto d = NewBundle();
  ASSERT_TRUE(d);
  d->LookupUser = [] { return errors::Result<UserInfo>(errors::Fail(errors::New("who?"))); };
  (void)d->AddProvider(NewDeviceInfoProvider(local::device::GatherModeServer, {},
                                             testutil::FakeDevices(R"({"a":[1,2],"b":{}})")));
  ASSERT_TRUE(d->Gather(ctx::Background()));
  auto entries = ReadZip(d->ZipPath());
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"device/info.json", "meta/metadata.json"}));
  EXPECT_EQ(Find(entries, "device/info.json")->content,
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  EXPECT_TRUE(json::parse(Find(entries, "meta/metadata.json")->content)["created_by"].is_null());
}

// The killed command is a failure like any other: it is recorded and the
// archive is finished with the rest.
TEST_F(BundleTest, CloseFromAnotherThreadKillsASlowCommandAndTheGatheringFinishes) {
  auto d = NewBundle();
  ASSERT_TRUE(d);
  (void)d->AddProvider(NewExecProvider("slow", "/bin/sh", {"-c", "echo started; sleep 60"}));
  (void)d->AddProvider(NewJSONProvider("after.json", jsonw::Value("x")));
  std::jthread closer([&d] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    d->Close();
  });
  const auto start = std::chrono::steady_clock::now();
  auto s = d->Gather(ctx::Background());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  auto entries = ReadZip(d->ZipPath());
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"slow", "after.json", "meta/errors.json",
                                                      "meta/metadata.json"}));
  EXPECT_EQ(Find(entries, "slow")->content, "") << "the output is dropped";
  auto errs = json::parse(Find(entries, "meta/errors.json")->content);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["name"], "exec:slow");
}

TEST_F(BundleTest, OnlyTheCancellationErrorItselfStopsTheGathering) {
  // A provider that fails with an error merely wrapping the cancellation is
  // recorded like any other.
  class Wrapping final : public Provider {
   public:
    std::string Name() const override { return "wrapping"; }
    errors::Status Open(const ctx::Context&) override {
      return errors::Fail(errors::Errorf("gave up: %w", ctx::Canceled()));
    }
    errors::Result<std::vector<DataPtr>> GetData(const ctx::Context&) override {
      return std::vector<DataPtr>{};
    }
  };
  auto d = NewBundle();
  ASSERT_TRUE(d);
  (void)d->AddProvider(std::make_unique<Wrapping>());
  ASSERT_TRUE(d->Gather(ctx::Background()));
  auto entries = ReadZip(d->ZipPath());
  ASSERT_NE(Find(entries, "meta/errors.json"), nullptr);
  EXPECT_EQ(json::parse(Find(entries, "meta/errors.json")->content)[0]["error"],
            "gave up: context canceled");

  // A command that cannot start because the gathering has ended reports the
  // cancellation itself: the gathering stops and the archive has no entries.
  auto stopped = NewBundle();
  ASSERT_TRUE(stopped);
  (void)stopped->AddProvider(NewJSONProvider("before.json", jsonw::Value("x")));
  (void)stopped->AddProvider(NewExecProvider("late", "/bin/true", {}));
  auto [ended, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  auto s = stopped->Gather(ended);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ctx::Canceled());
  EXPECT_TRUE(Names(ReadZip(stopped->ZipPath())).empty());
}

TEST_F(BundleTest, AnArchiveThatCannotBeReopenedFailsAndIsNotRecreated) {
  auto d = NewBundle();
  ASSERT_TRUE(d);
  fs::remove(d->ZipPath());
  auto s = d->Gather(ctx::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::IsErrno(s.error(), ENOENT)) << s.error().Message();
  EXPECT_FALSE(fs::exists(d->ZipPath()));
}

TEST_F(BundleTest, TheStateCopyHasBothTokensBlankedAndEverythingElseAsSaved) {
  {
    // No state file: the empty state.
    auto d = NewBundle();
    ASSERT_TRUE(d);
    (void)d->AddProvider(NewStateProvider());
    ASSERT_TRUE(d->Gather(ctx::Background()));
    auto entries = ReadZip(d->ZipPath());
    ASSERT_NE(Find(entries, "client/state.json"), nullptr);
    EXPECT_EQ(Find(entries, "client/state.json")->content,
              "{\n  \"version\": \"\",\n  \"teams\": null\n}");
  }
  fs::create_directories(dirs_.Data);
  const std::string saved = R"({"version":"v1","teams":[{"id":"a1","name":"acme","user":"ann",
    "url":"https://acme.example/v1","token":"v1::sealed-device","last_used":5,
    "client_token":"plain-client-token","client_token_expires":"2030-01-02T03:04:05Z"}],
    "default_team":"a1"})";
  WriteText(fs::path(dirs_.Data) / "state.json", saved);
  auto d = NewBundle();
  ASSERT_TRUE(d);
  (void)d->AddProvider(NewStateProvider());
  ASSERT_TRUE(d->Gather(ctx::Background()));
  auto entries = ReadZip(d->ZipPath());
  const json st = json::parse(Find(entries, "client/state.json")->content);
  EXPECT_EQ(st["teams"][0]["token"], "");
  EXPECT_EQ(st["teams"][0]["client_token"], "");
  EXPECT_EQ(st["teams"][0]["name"], "acme");
  EXPECT_EQ(st["teams"][0]["client_token_expires"], "2030-01-02T03:04:05Z");
  EXPECT_EQ(st["default_team"], "a1");
  // Nothing was saved back.
  std::ifstream in(fs::path(dirs_.Data) / "state.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), saved);
}

TEST_F(BundleTest, AnUnreadableStateIsRecordedAndContributesNoEntry) {
  fs::create_directories(dirs_.Data);
  WriteText(fs::path(dirs_.Data) / "state.json", R"({"version":"v9"})");
  auto d = NewBundle();
  ASSERT_TRUE(d);
  (void)d->AddProvider(NewStateProvider());
  ASSERT_TRUE(d->Gather(ctx::Background()));
  auto entries = ReadZip(d->ZipPath());
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"meta/errors.json", "meta/metadata.json"}));
  const std::string error = "state.json: invalid version: 'v9' in " +
                            (fs::path(dirs_.Data) / "state.json").string() + ": " +
                            std::string(local::state::kUnreadableStateAdvice);
  EXPECT_EQ(json::parse(Find(entries, "meta/errors.json")->content),
            json::parse(R"([{"name":"state","error":)" + json(error).dump() + "}]"));
}

}  // namespace
}  // namespace local::diag
