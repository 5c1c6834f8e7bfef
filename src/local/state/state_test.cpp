#include "local/state/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "appdir/appdir.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace local::state {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr char kAdvice[] =
    "the file was left as it is: repair it or restore it from a backup, or move it aside and "
    "enroll again";

timestamp::Time T(std::string_view s) { return *timestamp::Parse(s); }

void WriteText(const std::filesystem::path& p, std::string_view data) {
  vdktest::WriteFile(p, data);
}

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(StateFileTest, FirstRunHasNoAccountsAndSavesNullTeams) {
  vdktest::TempDir tmp;
  const auto dir = tmp.Path() / "data";
  auto st = LoadState(dir.string());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->StatePath(), (dir / "state.json").string());
  EXPECT_TRUE(st->Teams.empty());
  EXPECT_EQ(st->Current(), nullptr);
  auto found = st->Find("", "");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, nullptr);

  ASSERT_TRUE(st->Save().has_value());
  EXPECT_EQ(vdktest::ReadFile(dir / "state.json"),
            "{\n    \"version\": \"v1\",\n    \"teams\": null\n}");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "state.json"), 0600u);
}

TEST(StateFileTest, RendersEveryFieldInOrderWithEscapesAndTimes) {
  vdktest::TempDir tmp;
  auto st = LoadState(tmp.Path().string());
  ASSERT_TRUE(st.has_value());
  auto a = std::make_shared<TeamState>();
  a->ID = "11111111-1111-4111-8111-111111111111";
  a->Name = "a<b>&c\u2028";
  a->User = "ann";
  a->URL = "https://x.example";
  a->RawToken = "v1::tok";
  a->LastUsed = 1700000000;
  a->RawClientToken = "ct";
  a->ClientTokenExpires = T("2024-03-05T14:07:09.1200+02:00");
  a->ProductType = "pt";
  auto b = std::make_shared<TeamState>();
  b->ID = "22222222-2222-4222-8222-222222222222";
  b->Name = "b";
  b->URL = "https://y.example:8443";
  ASSERT_TRUE(st->AddTeam(a, false).has_value());
  ASSERT_TRUE(st->AddTeam(b, false).has_value());
  ASSERT_TRUE(st->Save().has_value());

  const std::string want = R"({
    "version": "v1",
    "teams": [
        {
            "id": "11111111-1111-4111-8111-111111111111",
            "name": "a\u003cb\u003e\u0026c\u2028",
            "user": "ann",
            "url": "https://x.example",
            "token": "v1::tok",
            "last_used": 1700000000,
            "client_token": "ct",
            "client_token_expires": "2024-03-05T14:07:09.12+02:00",
            "token_refresh_after": "0001-01-01T00:00:00Z",
            "product_type": "pt"
        },
        {
            "id": "22222222-2222-4222-8222-222222222222",
            "name": "b",
            "url": "https://y.example:8443",
            "token": "",
            "client_token": "",
            "client_token_expires": "0001-01-01T00:00:00Z",
            "token_refresh_after": "0001-01-01T00:00:00Z",
            "product_type": ""
        }
    ],
    "default_team": "11111111-1111-4111-8111-111111111111"
})";
  EXPECT_EQ(vdktest::ReadFile(tmp.Path() / "state.json"), want);

  // Read back, the records are equal and render to the same bytes.
  auto back = LoadState(tmp.Path().string());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->Teams.size(), 2u);
  EXPECT_EQ(back->Teams[0]->Name, a->Name);
  EXPECT_EQ(back->Teams[0]->ClientTokenExpires, a->ClientTokenExpires);
  EXPECT_EQ(back->Teams[0]->ClientTokenExpires.Offset(), 7200);
  EXPECT_EQ(back->Teams[0]->LastUsed, 1700000000u);
  EXPECT_EQ(back->DefaultTeamID, a->ID);
  EXPECT_EQ(*back->Render(), want);
}

TEST(StateFileTest, RemovingEveryAccountWritesAnEmptyList) {
  vdktest::TempDir tmp;
  auto st = LoadState(tmp.Path().string());
  auto a = std::make_shared<TeamState>();
  a->Name = "a";
  a->URL = "https://x.example";
  ASSERT_TRUE(st->AddTeam(a, false).has_value());
  EXPECT_EQ(a->ID.size(), 36u);
  EXPECT_EQ(a->ID[14], '4');
  st->RemoveAllTeams();
  EXPECT_EQ(*st->Render(), "{\n    \"version\": \"v1\",\n    \"teams\": []\n}");
}

TEST(StateFileTest, ReadingIsLenientAboutOrderCaseUnknownMembersAndNulls) {
  auto st = ParseState(R"({"Teams": [{"NAME": "acme", "unknown": [1, {}], "Id": "x",
      "user": null, "Client_Token_Expires": "2030-01-01T00:00:00Z", "last_used": null}],
      "extra": true, "DEFAULT_TEAM": "x", "VERSION": "v1"})");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(st->Teams.size(), 1u);
  EXPECT_EQ(st->Teams[0]->Name, "acme");
  EXPECT_EQ(st->Teams[0]->ID, "x");
  EXPECT_EQ(st->Teams[0]->User, "");
  EXPECT_EQ(st->Teams[0]->ClientTokenExpires, T("2030-01-01T00:00:00Z"));
  EXPECT_EQ(st->DefaultTeamID, "x");
}

TEST(StateFileTest, VersionMustBeExactlyV1) {
  struct Case {
    std::string body;
    std::string version;
  } cases[] = {
      {R"({"version": "V1"})", "V1"},
      {R"({"version": "v1 "})", "v1 "},
      {R"({"version": "v2", "teams": []})", "v2"},
      {R"({"teams": []})", ""},
      {R"({"version": null})", ""},
  };
  for (const Case& c : cases) {
    auto st = ParseState(c.body);
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().Message(), "state.json: invalid version: '" + c.version + "'");
  }
}

TEST(StateFileTest, CorruptFileIsNamedInTheErrorAndLeftAsItWas) {
  const std::string bodies[] = {
      "{\"version\": \"v1\", \"teams\": [",    // cut short
      "{\"version\": 1}",                      // wrong type
      "{\"version\": \"v1\", \"teams\": {}}",  // object for a list
      R"({"version": "v1", "teams": [{"last_used": -1}]})",
      R"({"version": "v1", "teams": [{"client_token_expires": "yesterday"}]})",
      "[]",
      "",
  };
  for (const std::string& body : bodies) {
    vdktest::TempDir tmp;
    const auto path = tmp.Path() / "state.json";
    WriteText(path, body);
    auto st = LoadState(tmp.Path().string());
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_THAT(st.error().Message(), HasSubstr("state: parse " + path.string() + ": ")) << body;
    EXPECT_THAT(st.error().Message(), EndsWith(kAdvice)) << body;
    EXPECT_EQ(vdktest::ReadFile(path), body);
  }
}

// The parser's own text came through: its tag, and the input it had just
// read, which for a file cut inside a token is the rest of the file.
TEST(StateFileTest, ASyntaxErrorNamesItsPlaceAndQuotesNothingOfTheFile) {
  const struct {
    std::string body, want;
  } cases[] = {
      {"{\"version\": \"v1\", \"teams\": [{\"token\": \"v1::U0VDUkVU",
       "line 1, column 52: syntax error while parsing value - invalid string: missing closing "
       "quote"},
      {"{\"version\": \"v1\",\n \"teams\": [\"\x01\xfe\"]}",
       "line 2, column 13: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001"},
      {"\x89PNG\r\n", "line 1, column 1: syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) {
    vdktest::TempDir tmp;
    const auto path = tmp.Path() / "state.json";
    WriteText(path, c.body);
    auto st = LoadState(tmp.Path().string());
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().Message(),
              "state: parse " + path.string() + ": " + c.want + ": " + kAdvice);
    EXPECT_EQ(vdktest::ReadFile(path), c.body);
  }
}

TEST(StateFileTest, EveryTruncationOfAFileFailsCleanlyOrReads) {
  const std::string full = R"({"version": "v1", "teams": [{"id": "a", "name": "acme",
      "url": "https://acme.example", "last_used": 12, "client_token_expires":
      "2030-01-01T00:00:00.5+01:00"}], "default_team": "a"})";
  for (size_t n = 0; n < full.size(); ++n) {
    auto st = ParseState(full.substr(0, n));
    EXPECT_FALSE(st.has_value()) << n;
  }
  EXPECT_TRUE(ParseState(full).has_value());
}

TEST(StateFileTest, ReadErrorsOtherThanMissingAreReturned) {
  vdktest::TempDir tmp;
  std::filesystem::create_directory(tmp.Path() / "state.json");
  auto st = LoadState(tmp.Path().string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "read " + (tmp.Path() / "state.json").string() + ": is a directory");
}

TEST(StateFileTest, LoadWithoutDirectoryUsesTheProcessDataDirectory) {
  vdktest::TempDir tmp;
  appdir::Appdir set;
  set.Data = (tmp.Path() / "Data").string();
  appdir::SetCurrent(set);
  auto st = LoadState("");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->StatePath(), set.Data + "/state.json");
}

TEST(StateFileTest, UnwritableTimeFailsSaveAndKeepsTheOldFile) {
  vdktest::TempDir tmp;
  auto st = LoadState(tmp.Path().string());
  ASSERT_TRUE(st->Save().has_value());
  const std::string before = vdktest::ReadFile(tmp.Path() / "state.json");
  auto a = std::make_shared<TeamState>();
  a->Name = "a";
  a->TokenRefreshAfter = timestamp::Unix(300000000000LL, 0);  // year ~11476
  ASSERT_TRUE(st->AddTeam(a, false).has_value());
  auto saved = st->Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Message(), HasSubstr("token_refresh_after"));
  EXPECT_EQ(vdktest::ReadFile(tmp.Path() / "state.json"), before);
}

// A state saved by one process is what the next process loads.
TEST(StateFileTest, SavedByOneProcessReadByAnother) {
  vdktest::TempDir tmp;
  const std::string dir = tmp.Path().string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto st = LoadState(dir);
    auto a = std::make_shared<TeamState>();
    a->Name = "acme";
    a->User = "ann";
    a->URL = "https://acme.example";
    a->ClientTokenExpires = T("2031-02-03T04:05:06.789Z");
    bool ok = st && st->AddTeam(a, false) && st->Save();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto st = LoadState(dir);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(st->Teams.size(), 1u);
  EXPECT_EQ(st->Teams[0]->Name, "acme");
  EXPECT_EQ(st->Teams[0]->ClientTokenExpires, T("2031-02-03T04:05:06.789Z"));
  EXPECT_EQ(st->Current(), st->Teams[0]);
  EXPECT_EQ(st->DefaultTeamID, st->Teams[0]->ID);
}

}  // namespace
}  // namespace local::state
