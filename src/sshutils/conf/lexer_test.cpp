#include "sshutils/conf/lexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "errors/syserr.h"
#include "testing/testing.h"

namespace sshutils::conf {
namespace {

// An item reduced to what a case checks: kind, text and, for errors, message.
struct Got {
  TokenID typ;
  std::string val;
  std::string msg = "";
  bool operator==(const Got&) const = default;
};

void PrintTo(const Got& g, std::ostream* os) {
  *os << "{" << g.typ << ", \"" << g.val << "\"" << (g.msg.empty() ? "" : ", " + g.msg) << "}";
}

std::vector<Got> Drain(Lexer& l, std::vector<Item>* raw = nullptr) {
  std::vector<Got> out;
  for (int i = 0; i < 10000; ++i) {
    Item it = l.nextItem();
    if (it.typ == 0) break;
    out.push_back({it.typ, it.val, it.err ? it.err->msg : ""});
    if (raw) raw->push_back(it);
  }
  return out;
}

// Files from a map instead of the disk; patterns name files literally.
struct MemFS {
  std::map<std::string, std::string> files;
  FileOpener Opener() {
    return [files = files](const std::string& path) -> errors::Result<std::string> {
      auto it = files.find(path);
      if (it == files.end()) return errors::Fail(errors::PathErrno("open", path, ENOENT));
      return it->second;
    };
  }
  static PathGlobber Globber() {
    return [](const std::string& pattern,
              const std::string&) -> errors::Result<std::vector<std::string>> {
      return std::vector<std::string>{pattern};
    };
  }
};

std::vector<Got> Scan(std::string text) {
  Lexer l = lexWithOpener(std::move(text), "cfg", MemFS().Opener(), MemFS::Globber());
  return Drain(l);
}

TEST(LexerTest, KeywordLines) {
  const Got eof{itemEOF, ""};
  struct Case {
    const char* text;
    std::vector<Got> want;
  };
  const Case cases[] = {
      {"Port 22", {{tokPort, "Port"}, {itemValue, "22"}, eof}},
      {"Port=22", {{tokPort, "Port"}, {itemValue, "22"}, eof}},
      {"PORT 22\n", {{tokPort, "PORT"}, {itemValue, "22"}, eof}},
      {"Port\t22", {{tokPort, "Port"}, {itemValue, "22"}, eof}},
      {"HostName\t\tx", {{tokHostName, "HostName"}, {itemValue, "x"}, eof}},
      {"Port = 22", {{tokPort, "Port"}, {itemValue, "22"}, eof}},
      {"Port\t=\t22 ", {{tokPort, "Port"}, {itemValue, "22 "}, eof}},
      {"Port ==22", {{tokPort, "Port"}, {itemValue, "=22"}, eof}},
      {"Port =\n", {{tokPort, "Port"}, {itemError, "", "Missing value"}, {itemValue, ""}, eof}},
      {"Foo = bar\n", {{itemError, "Foo", "Invalid option: foo"}, {itemValue, "bar"}, eof}},
      {"Port 22 # note\n", {{tokPort, "Port"}, {itemValue, "22 "}, eof}},
      {"Port 22#note", {{tokPort, "Port"}, {itemValue, "22"}, eof}},
      {"Port,22\n", {{itemError, "Port,", "Invalid input: Port,"}, {itemValue, "Port,22"}, eof}},
      {"Foo bar\n", {{itemError, "Foo", "Invalid option: foo"}, {itemValue, "bar"}, eof}},
      {"Port \n", {{tokPort, "Port"}, {itemError, "", "Missing value"}, {itemValue, ""}, eof}},
      {"Port ", {{tokPort, "Port"}, eof}},
      {"\n  \t \n# comment\n\n", {eof}},
      {"-x 1\nPort 2", {{itemError, "-", "invalid character in input: -"}}},
      {"\xEF\xBB\xBFPort 22",
       {{itemError, "\xEF\xBB\xBF", "invalid character in input: \xEF\xBB\xBF"}}},
      {"Port 22\r\nUser u\r\n",
       {{tokPort, "Port"}, {itemValue, "22"}, {tokUser, "User"}, {itemValue, "u"}, eof}},
      {"Port 22\rUser u",
       {{tokPort, "Port"}, {itemValue, "22"}, {tokUser, "User"}, {itemValue, "u"}, eof}},
      {"Host  a   b  \n", {{tokHost, "Host"}, {itemHostValue, "a"}, {itemHostValue, "b"}, eof}},
      {"Host \n", {{tokHost, "Host"}, {itemHostValue, ""}, eof}},
      {"Host a#c\nPort 1",
       {{tokHost, "Host"}, {itemHostValue, "a"}, {tokPort, "Port"}, {itemValue, "1"}, eof}},
      {"Match exec \"test -f /a b\" host y\n",
       {{tokMatch, "Match"},
        {itemMatchValue, "exec"},
        {itemMatchValue, "\"test -f /a b\""},
        {itemMatchValue, "host"},
        {itemMatchValue, "y"},
        eof}},
      // An unclosed quote takes the rest of the text, line ends included.
      {"Match exec \"a\nPort 1\n",
       {{tokMatch, "Match"}, {itemMatchValue, "exec"}, {itemMatchValue, "\"a\nPort 1\n"}, eof}},
      // A quoted word followed by blanks yields no extra empty word.
      {"Match host \"a\" \n",
       {{tokMatch, "Match"}, {itemMatchValue, "host"}, {itemMatchValue, "\"a\""}, eof}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Scan(c.text), ::testing::ElementsAreArray(c.want)) << "text: " << c.text;
  }
}

TEST(LexerTest, ItemsCarryFileLineAndPosition) {
  Lexer l =
      lexWithOpener("# c\n\nPort 22\n  User bob\n", "/etc/cfg", MemFS().Opener(), MemFS::Globber());
  std::vector<Item> raw;
  Drain(l, &raw);
  ASSERT_EQ(raw.size(), 5u);
  EXPECT_EQ(raw[0].line, 3);
  EXPECT_EQ(raw[0].pos, 5u);
  EXPECT_EQ(raw[0].file, "/etc/cfg");
  EXPECT_EQ(raw[3].line, 4);
  EXPECT_EQ(raw[3].val, "bob");
  // After the end, only empty items.
  EXPECT_EQ(l.nextItem().typ, 0);
  EXPECT_EQ(l.nextItem().typ, 0);
}

TEST(LexerTest, ErrorsCarryTheirPlace) {
  Lexer l = lexWithOpener("Port 1\n\nFoo x\n", "cfg", MemFS().Opener(), MemFS::Globber());
  std::vector<Item> raw;
  Drain(l, &raw);
  ASSERT_GE(raw.size(), 3u);
  ASSERT_TRUE(raw[2].err);
  EXPECT_EQ(raw[2].err->Error(), "cfg:3: Invalid option: foo");
}

TEST(LexerTest, WordSplitter) {
  struct Case {
    const char* text;
    std::vector<Got> want;
  };
  const Got eof{itemEOF, ""};
  const Case cases[] = {
      {" a  b\tc\n", {{itemValue, "a"}, {itemValue, "b"}, {itemValue, "c"}, eof}},
      {"\"a b\" c", {{itemValue, "\"a b\""}, {itemValue, "c"}, eof}},
      {"x\"a b\"y", {{itemValue, "x\"a b\"y"}, eof}},
      {"a \"b", {{itemValue, "a"}, {itemMatchValue, "\"b"}, eof}},
      {"\"a\\\" b\"", {{itemValue, "\"a\\\" b\""}, eof}},
      {"a #b", {{itemValue, "a"}, {itemValue, ""}}},
      {"", {eof}},
  };
  for (const auto& c : cases) {
    Lexer l = lexWords(c.text, "f", IsBlankTabLF);
    EXPECT_THAT(Drain(l), ::testing::ElementsAreArray(c.want)) << "text: " << c.text;
  }
}

TEST(IncludeTest, IncludedTextsStandWhereTheLineStands) {
  MemFS fs;
  fs.files["a"] = "User ua";  // no final line end
  fs.files["b"] = "Port 2\n";
  Lexer l = lexWithOpener("Include a b\nHostName h\n", "cfg", fs.Opener(), MemFS::Globber());
  std::vector<Item> raw;
  EXPECT_THAT(Drain(l, &raw), ::testing::ElementsAre(Got{tokUser, "User"}, Got{itemValue, "ua"},
                                                     Got{tokPort, "Port"}, Got{itemValue, "2"},
                                                     Got{tokHostName, "HostName"},
                                                     Got{itemValue, "h"}, Got{itemEOF, ""}));
  EXPECT_EQ(raw[0].file, "a");
  EXPECT_EQ(raw[0].line, 1);
  EXPECT_EQ(raw[4].file, "cfg");
  EXPECT_EQ(raw[4].line, 2);
}

TEST(IncludeTest, Errors) {
  MemFS fs;
  fs.files["bad"] = "Port 1\n-";
  fs.files["self"] = "Include self\n";
  fs.files["denied"] = "";
  auto opener = [&](const std::string& path) -> errors::Result<std::string> {
    if (path == "denied") return errors::Fail(errors::PathErrno("open", path, EACCES));
    return fs.Opener()(path);
  };
  struct Case {
    const char* text;
    std::string file;
    int line;
    std::string msg;
  };
  const Case cases[] = {
      {"Port 1\nInclude \n", "cfg", 2, "Include must be followed by a filename or glob"},
      {"Include \"x\n", "cfg", 1, "Invalid input: \"x"},
      {"Include  \t  \n", "cfg", 1, "Include must be followed by a filename or glob"},
      {"Include bad\n", "bad", 2, "invalid character in input: -"},
      {"Include denied\n", "cfg", 1, "open denied: permission denied"},
      {"Include self\n", "self", 1,
       "Include nested too deeply (more than " + std::to_string(kMaxIncludeDepth) + " levels)"},
  };
  for (const auto& c : cases) {
    Lexer l = lexWithOpener(c.text, "cfg", opener, MemFS::Globber());
    std::vector<Item> raw;
    Drain(l, &raw);
    ASSERT_FALSE(raw.empty()) << c.text;
    const Item& last = raw.back();
    ASSERT_EQ(last.typ, itemError) << c.text;
    EXPECT_EQ(last.err->msg, c.msg) << c.text;
    EXPECT_EQ(last.err->file, c.file) << c.text;
    EXPECT_EQ(last.err->line, c.line) << c.text;
  }
}

TEST(IncludeTest, MissingFileIsEmptyAndTheLineAfterKeepsItsNumber) {
  Lexer l = lexWithOpener("Include gone\nFoo x\n", "cfg", MemFS().Opener(), MemFS::Globber());
  std::vector<Item> raw;
  Drain(l, &raw);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw[0].typ, itemError);
  EXPECT_EQ(raw[0].line, 2);
}

// As ssh does: "Include more/*" in ~/.ssh/conf.d/a means ~/.ssh/more/*, not
// ~/.ssh/conf.d/more/*, and never the working directory's.
TEST(IncludeTest, NestedRelativeIncludeResolvesAgainstTheTopLevelFilesDirectory) {
  vdktest::TempDir top;
  vdktest::TempDir cwd;
  const std::string dir = top.Path().string();
  vdktest::WriteFile(top.Path() / "conf.d/b.conf", "Port 2\n");
  vdktest::WriteFile(top.Path() / "conf.d/a.conf", "User a\nInclude more/*\n");
  vdktest::WriteFile(top.Path() / "more/x", "HostName x\n");
  vdktest::WriteFile(top.Path() / "conf.d/more/wrong", "HostName beside-the-included-file\n");
  // A directory the program merely runs in must not supply configuration.
  vdktest::WriteFile(cwd.Path() / "conf.d/evil.conf", "ProxyCommand evil\n");
  vdktest::WriteFile(cwd.Path() / "more/evil", "ProxyCommand evil\n");
  std::error_code ec;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.Path(), ec);
  ASSERT_FALSE(ec);

  Lexer l = lex("Include conf.d/*.conf\nCompression yes\n", dir + "/config");
  std::vector<Item> raw;
  auto got = Drain(l, &raw);
  std::filesystem::current_path(old);
  EXPECT_THAT(got, ::testing::ElementsAre(Got{tokUser, "User"}, Got{itemValue, "a"},
                                          Got{tokHostName, "HostName"}, Got{itemValue, "x"},
                                          Got{tokPort, "Port"}, Got{itemValue, "2"},
                                          Got{tokCompression, "Compression"}, Got{itemValue, "yes"},
                                          Got{itemEOF, ""}));
  ASSERT_EQ(raw.size(), 9u);
  EXPECT_EQ(raw[2].file, dir + "/more/x");
}

TEST(IncludeTest, NoMatchIsNotAnError) {
  vdktest::TempDir top;
  Lexer l = lex("Include nothing-*.conf\nPort 1\n", (top.Path() / "config").string());
  EXPECT_THAT(Drain(l),
              ::testing::ElementsAre(Got{tokPort, "Port"}, Got{itemValue, "1"}, Got{itemEOF, ""}));
}

TEST(HomedirTest, ExpandsTildeFromHome) {
  vdktest::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(homedirExpand("~").value(), "/home/u");
  EXPECT_EQ(homedirExpand("~/.ssh/x").value(), "/home/u/.ssh/x");
  EXPECT_EQ(homedirExpand("a/~").value(), "a/~");
  EXPECT_EQ(homedirExpand("~bob/x").error().Message(), "cannot expand user-specific home dir");
  vdktest::ScopedEnv no_home("HOME", std::nullopt);
  // The user database still knows a home directory.
  EXPECT_TRUE(homedirFind().has_value());
}

TEST(HomedirTest, IncludeFindsFilesUnderHome) {
  vdktest::TempHome home;
  vdktest::WriteFile(home.Path() / ".ssh/extra", "Port 7\n");
  Lexer l = lex("Include ~/.ssh/extra\n", "/nonexistent/config");
  EXPECT_THAT(Drain(l),
              ::testing::ElementsAre(Got{tokPort, "Port"}, Got{itemValue, "7"}, Got{itemEOF, ""}));
}

TEST(ReadConfigFileTest, RefusesWhatIsNotARegularFile) {
  vdktest::TempDir dir;
  auto missing = ReadConfigFile((dir.Path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::IsErrno(missing.error(), ENOENT));
  auto d = ReadConfigFile(dir.Path().string());
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Message(), ::testing::HasSubstr("is a directory"));
}

// Every truncation of a valid text scans to an end without hanging.
TEST(LexerTest, EveryTruncationEnds) {
  const std::string text =
      "Host a \"b\"\n  Port=22 # c\nMatch exec \"x y\" host z\n\tUser u\r\nInclude \"q\"\n";
  for (size_t n = 0; n <= text.size(); ++n) {
    Lexer l = lexWithOpener(text.substr(0, n), "cfg", MemFS().Opener(), MemFS::Globber());
    auto got = Drain(l);
    ASSERT_FALSE(got.empty()) << n;
    EXPECT_TRUE(got.back().typ == itemEOF || got.back().typ == itemError) << n;
  }
}

}  // namespace
}  // namespace sshutils::conf
