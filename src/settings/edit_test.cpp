#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "settings/settings.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class EditTest : public ::testing::Test {
 protected:
  // The file's content after setting section.key to v in a file that held
  // before (no file when before is null).
  std::string EditedText(const char* before, std::string_view section, std::string_view key,
                         const Value& v) {
    if (before != nullptr) vdktest::WriteFile(path_, before);
    auto st = codec_.EditAndSave(path_.string(), section, key, v);
    EXPECT_TRUE(st) << st.error().Message();
    return vdktest::ReadFile(path_);
  }

  vdktest::TempDir dir_;
  fs::path path_ = dir_.Path() / "vdk.conf";
  SettingsCodec codec_ = SettingsCodec::New();
};

TEST_F(EditTest, NewFileInNewDirectory) {
  const mode_t old = ::umask(022);
  path_ = dir_.Path() / "a" / "b" / "vdk.conf";
  EXPECT_EQ(EditedText(nullptr, "ssh", "port_forward_method", std::string("netcat")),
            "section \"ssh\" {\n  port_forward_method = \"netcat\"\n}");
  ::umask(old);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ModeOf(dir_.Path() / "a"), 0755u);
}

TEST_F(EditTest, WholeFileGoldens) {
  const char* ssh_native = "section \"ssh\" {\n  port_forward_method = \"native\"\n}";
  struct Case {
    const char* name;
    const char* before;
    std::string section, key;
    Value v;
    std::string after;
  } cases[] = {
      {"replace in place", ssh_native, "ssh", "port_forward_method", std::string("netcat"),
       "section \"ssh\" {\n  port_forward_method = \"netcat\"\n}"},
      {"append to the block", ssh_native, "ssh", "allow_rsa_sha1_keys", true,
       "section \"ssh\" {\n  port_forward_method = \"native\"\n\n  allow_rsa_sha1_keys = true\n}"},
      {"new block at the end", ssh_native, "rdp", "screensize", std::string("1280x800"),
       "section \"ssh\" {\n  port_forward_method = \"native\"\n}\n\n"
       "section \"rdp\" {\n  screensize = \"1280x800\"\n}"},
      {"every matching block",
       "section \"ssh\" {\n  a = 1\n}\nsection \"ssh\" {\n  b = 2\n  c = 3\n}", "ssh", "c", Int{9},
       "section \"ssh\" {\n  a = 1\n\n  c = 9\n}\nsection \"ssh\" {\n  b = 2\n  c = 9\n}"},
      {"spelling and comments kept",
       "# header\n\n// about ssh\nsection ssh { # brace\n  \"enable\" = false # was off\n"
       "  # keys\n  keys = [\n    \"x\", # old\n  ]\n}\n# tail",
       "ssh", "keys", std::vector<std::string>{"a", "b"},
       "# header\n\n// about ssh\nsection ssh { # brace\n  \"enable\" = false # was off\n"
       "  # keys\n  # old\n  keys = [\"a\", \"b\"]\n}\n# tail"},
      {"quoted key found, stays quoted", "section ssh {\n  \"enable\" = true\n}", "ssh", "enable",
       false, "section ssh {\n  \"enable\" = false\n}"},
      {"quoted first word is not a block", "\"section\" \"ssh\" {}", "ssh", "k", std::string(""),
       "\"section\" \"ssh\" {}\n\nsection \"ssh\" {\n  k = \"\"\n}"},
      {"when blocks kept", "when \"darwin\" {\n  x=1\n}", "ssh", "keys", std::vector<std::string>{},
       "when \"darwin\" {\n  x = 1\n}\n\nsection \"ssh\" {\n  keys = []\n}"},
      {"escapes", "", "rdp", "client", std::string("a\"b\nc\\ é\x01\xff"),
       "section \"rdp\" {\n  client = \"a\\\"b\\nc\\\\ é\\x01\\xff\"\n}"},
      {"native and negative integers", "section ssh {}", "ssh",
       "connection_failed_process_timeout_in_seconds", Int{-120},
       "section ssh {\n  connection_failed_process_timeout_in_seconds = -120\n}"},
      {"only the first match of a block; later odd items not examined",
       "section ssh {\n  k = 1\n  a b {}\n}", "ssh", "k", int64_t{2},
       "section ssh {\n  k = 2\n  a b {}\n}"},
      {"comments at the end stay before added items",
       "section ssh {\n  a = 1\n  # note\n}\n\n# tail", "ssh", "b", true,
       "section ssh {\n  a = 1\n  # note\n\n  b = true\n}\n\n# tail"},
      {"comments at the end stay before an added block", "section ssh {}\n# tail", "rdp", "b", true,
       "section ssh {}\n# tail\n\nsection \"rdp\" {\n  b = true\n}"},
      {"aligned run stays aligned", "section ssh {\n  a     = 1\n  bbbbb = 2\n}", "ssh", "a",
       int32_t{10}, "section ssh {\n  a     = 10\n  bbbbb = 2\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditedText(c.before, c.section, c.key, c.v), c.after) << c.name;
  }
}

struct TextSection {
  String K;
  void Bind(Binder& b) { b.Key("k", K); }
};
struct TextRoot {
  TextSection S;
  void Bind(Binder& b) { b.Section("s", S); }
};

TEST_F(EditTest, WrittenTextReadsBackExactly) {
  using namespace std::string_literals;
  for (const std::string& v :
       {"${x"s, "a\"}${\"b"s, "\\${}"s, "\xff\xfe\x00\r\n\t"s, "\u00e9\u200b\U0001f600"s}) {
    ASSERT_TRUE(codec_.EditAndSave(path_.string(), "s", "k", v));
    TextRoot r;
    auto st = codec_.Decode(&r, path_.string(), vdktest::ReadFile(path_));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(r.S.K.Value(), v);
  }
}

TEST_F(EditTest, RewritesEvenWhenUnchangedAndKeepsMode) {
  vdktest::WriteFile(path_, "section ssh {\n  a = 1\n}", 0640);
  ASSERT_TRUE(codec_.EditAndSave(path_.string(), "ssh", "a", int64_t{1}));
  struct stat st1 {};
  ::stat(path_.c_str(), &st1);
  ASSERT_TRUE(codec_.EditAndSave(path_.string(), "ssh", "a", int64_t{1}));
  struct stat st2 {};
  ::stat(path_.c_str(), &st2);
  EXPECT_NE(st1.st_ino, st2.st_ino);  // a new file each time
  EXPECT_EQ(ModeOf(path_), 0640u);
}

TEST_F(EditTest, SymbolicLinkIsFollowed) {
  const fs::path real = dir_.Path() / "real.conf";
  vdktest::WriteFile(real, "section ssh {}");
  fs::create_symlink(real, path_);
  ASSERT_TRUE(codec_.EditAndSave(path_.string(), "ssh", "a", true));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(vdktest::ReadFile(real), "section ssh {\n  a = true\n}");
}

TEST_F(EditTest, FailuresLeaveTheFileUntouched) {
  struct Case {
    const char* before;
    Value v;
    std::string error;
  } cases[] = {
      {"section ssh {\n  a = \n}", std::string("x"),
       "At " + path_.string() + ":3:1: expected: a value got: \"}\""},
      {"# c\r\nsection ssh {}", 2.5,
       "At " + path_.string() +
           ":1:1: invalid set: unknown type float64 trying to set k.ssh = 2.5"},
      {"section ssh {}", Value{},
       "At " + path_.string() +
           ":1:1: invalid set: unknown type <nil> trying to set k.ssh = <nil>"},
      {"section ssh {\n  a b {}\n  k = 1\n}", true,
       "At " + path_.string() + ":2:3: expected flat keys under section ssh"},
      {"section ssh {}\nsection ssh {}\nsection ssh { k = 1\nk = 2 }", true,
       "The argument \"k\" at 4:1 was already set. Each argument can only be defined once"},
  };
  for (const Case& c : cases) {
    vdktest::WriteFile(path_, c.before);
    auto st = codec_.EditAndSave(path_.string(), "ssh", "k", c.v);
    ASSERT_FALSE(st) << c.before;
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(vdktest::ReadFile(path_), c.before);
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.Path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(EditTest, ReadErrorOtherThanMissingFileIsReturned) {
  vdktest::WriteFile(dir_.Path() / "plain", "");
  path_ = dir_.Path() / "plain" / "vdk.conf";
  auto st = codec_.EditAndSave(path_.string(), "ssh", "k", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + path_.string() + ": not a directory");
}

TEST_F(EditTest, DirectoryInPlaceOfTheFileFails) {
  fs::create_directory(path_);
  auto st = codec_.EditAndSave(path_.string(), "ssh", "k", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
}  // namespace settings
