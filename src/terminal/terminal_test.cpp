#include "terminal/terminal.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "errors/syserr.h"
#include "gtest/gtest.h"
#include "stream/stream.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A pseudo-terminal whose slave the prompter opens by its path, as it would
// open the controlling terminal; the test types on the master.
class Pty {
 public:
  Pty() {
    char name[256];
    if (::openpty(&master_, &probe_, name, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    path_ = name;
    ::tcgetattr(probe_, &initial_);
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (probe_ >= 0) ::close(probe_);
  }
  const std::string& path() const { return path_; }
  void Type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // What the program wrote to the terminal, up to and including `until`.
  std::string ReadUntil(std::string_view until) {
    std::string out;
    while (out.find(until) == std::string::npos) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      char buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  void HangUp() {
    ::close(master_);
    master_ = -1;
  }
  termios Mode() const {
    termios t{};
    ::tcgetattr(probe_, &t);
    return t;
  }
  bool Raw() const { return (Mode().c_lflag & (ICANON | ECHO)) == 0; }
  // Typing before the prompter switched to raw mode would let the line
  // discipline edit the input first.
  bool WaitRaw() const {
    for (int i = 0; i < 2000 && !Raw(); ++i) std::this_thread::sleep_for(1ms);
    return Raw();
  }
  const termios& initial() const { return initial_; }

 private:
  int master_ = -1;
  int probe_ = -1;  // keeps the terminal and reads its mode
  std::string path_;
  termios initial_{};
};

std::unique_ptr<ConsolePrompter> Open(const std::string& path) {
  auto p = NewConsolePrompter(slog::Logger(), path);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

TEST(ReadNoEchoTest, EditsTheTypedLineInRawModeAndRestoresTheModeAfterEveryRead) {
  struct Case {
    std::string typed;
    std::string want;  // when err is null
    const errors::Error* err;
  };
  const Case cases[] = {
      {"abc\x7f"
       "d\r",
       "abd", nullptr},
      {"abc\x08"
       "d\n",
       "abd", nullptr},
      {"ab\x15"
       "cd\r",
       "cd", nullptr},
      {"\x7f\x08x\r", "x", nullptr},
      // A correction removes the whole character, not one of its bytes.
      {"p\xc3\xb6\x7f\xc3\xa4\r", "p\xc3\xa4", nullptr},
      {"\xe2\x82\xac\xf0\x9f\x98\x80\x7f\r", "\xe2\x82\xac", nullptr},
      {"a\tb\x01\x1b\r", "a\tb\x01\x1b", nullptr},
      {"\r", "", nullptr},
      {"secret\x03", "", &ErrReadInterrupted()},
      {"\x80", "", &ErrInvalidUTF8Byte()},
      {"\xf8\x80\x80\x80", "", &ErrInvalidUTF8Byte()},
      {"\xc3(", "", &ErrInvalidUTF8Byte()},
      {"\xc0\xaf", "", &ErrInvalidUTF8Byte()},          // overlong
      {"\xed\xa0\x80", "", &ErrInvalidUTF8Byte()},      // surrogate
      {"\xf4\x90\x80\x80", "", &ErrInvalidUTF8Byte()},  // past U+10FFFF
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.typed));
    Pty pty;
    auto p = Open(pty.path());
    ASSERT_TRUE(p);
    auto read = std::async(std::launch::async, [&] { return p->ReadNoEcho(ctx::Background()); });
    ASSERT_TRUE(pty.WaitRaw());
    pty.Type(tc.typed);
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto got = read.get();
    if (tc.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), *tc.err)) << got.error().Message();
    }
    EXPECT_TRUE(SameMode(pty.Mode(), pty.initial()));
  }
}

TEST(ReadNoEchoTest, ThePromptIsWrittenInRawModeAndLaidOutAsTheTerminalWas) {
  Pty pty;
  auto p = Open(pty.path());
  ASSERT_TRUE(p);
  auto read = std::async(std::launch::async, [&] {
    return p->ReadNoEcho(ctx::Background(), SafeText::Of("Two\nlines: "));
  });
  const std::string shown = pty.ReadUntil("lines: ");
  EXPECT_EQ(shown, "Two\r\nlines: ");
  EXPECT_TRUE(pty.Raw()) << "the prompt showed before raw mode";
  pty.Type("answer\r");
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  auto got = read.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "answer");
  EXPECT_TRUE(SameMode(pty.Mode(), pty.initial()));
}

TEST(ReadNoEchoTest, AnEndedContextStopsTheReadAndRestoresTheMode) {
  Pty pty;
  auto p = Open(pty.path());
  ASSERT_TRUE(p);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto read = std::async(std::launch::async, [&, c = c] { return p->ReadNoEcho(c); });
  ASSERT_TRUE(pty.WaitRaw());
  pty.Type("half");
  cancel();
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  auto got = read.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ctx::Canceled()));
  EXPECT_TRUE(SameMode(pty.Mode(), pty.initial()));
}

TEST(ReadNoEchoTest, AHungUpTerminalEndsTheReadWithoutHanging) {
  Pty pty;
  auto p = Open(pty.path());
  ASSERT_TRUE(p);
  auto read = std::async(std::launch::async, [&] { return p->ReadNoEcho(ctx::Background()); });
  ASSERT_TRUE(pty.WaitRaw());
  pty.Type("ab");
  pty.HangUp();
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  auto got = read.get();
  // Linux reports a pty whose other side is gone as an I/O error, or as
  // the end of input; a hang-up discards what the reader had not yet taken,
  // so what was typed may come back whole, cut short or not at all.
  if (got) {
    EXPECT_TRUE(std::string_view("ab").starts_with(*got)) << *got;
  } else {
    EXPECT_TRUE(errors::IsErrno(got.error(), EIO)) << got.error().Message();
  }
}

// Devices that are not terminals deliver what a file holds: the end of
// input comes where the file ends, and long lines come at once.
class FileDeviceTest : public ::testing::Test {
 protected:
  std::unique_ptr<ConsolePrompter> WithContent(std::string_view content) {
    auto path = dir_.Path() / "device";
    vdktest::WriteFile(path, content);
    return Open(path.string());
  }
  vdktest::TempDir dir_;
};

TEST_F(FileDeviceTest, HiddenReadStopsAtTheLimitOrTheEndOfInput) {
  const std::string euro = "\xe2\x82\xac", grin = "\xf0\x9f\x98\x80";
  std::string four;
  for (int i = 0; i < 2600; ++i) four += grin;
  std::string three;
  for (int i = 0; i < 3500; ++i) three += euro;
  struct Case {
    std::string content;
    size_t want_size;
  };
  const Case cases[] = {
      {std::string(20000, 'a'), kMaxLineBytes},
      {"abc" + four, kMaxLineBytes + 3},  // the last character passes the limit
      {"xy" + three, kMaxLineBytes + 1},
      {"typed, no enter", 15},  // the end of input ends the line
      {"", 0},
  };
  for (const Case& tc : cases) {
    auto p = WithContent(tc.content);
    ASSERT_TRUE(p);
    auto got = p->ReadNoEcho(ctx::Background());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->size(), tc.want_size);
    EXPECT_EQ(*got, tc.content.substr(0, tc.want_size));
  }
}

TEST_F(FileDeviceTest, EchoedReadTakesLongLinesInPartsUpToTheLimit) {
  struct Case {
    std::string content;
    std::string want;
  };
  const std::string line9000(9000, 'x'), line20000(20000, 'y');
  const Case cases[] = {
      {"hello\nworld\n", "hello"},
      {"dos line\r\n", "dos line"},
      {"no line end", "no line end"},
      {line9000 + "\n", line9000},
      {line20000 + "\n", line20000.substr(0, 3 * kEchoBufferBytes)},
      // A CR LF split by the buffer's end is still one line end.
      {std::string(kEchoBufferBytes - 1, 'z') + "\r\n", std::string(kEchoBufferBytes - 1, 'z')},
  };
  for (const Case& tc : cases) {
    auto p = WithContent(tc.content);
    ASSERT_TRUE(p);
    auto got = p->ReadEcho(ctx::Background());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->size(), tc.want.size());
    EXPECT_EQ(*got, tc.want);
  }
}

TEST_F(FileDeviceTest, EchoedReadAtTheEndOfInputFails) {
  auto p = WithContent("");
  ASSERT_TRUE(p);
  auto got = p->ReadEcho(ctx::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), stream::ErrEOF()));
}

TEST(ReadEchoTest, ReadsATypedLineWithTheTerminalModeUntouched) {
  Pty pty;
  auto p = Open(pty.path());
  ASSERT_TRUE(p);
  auto read = std::async(std::launch::async, [&] { return p->ReadEcho(ctx::Background()); });
  pty.Type("  YES \n");
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  auto got = read.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "  YES ");
  EXPECT_TRUE(SameMode(pty.Mode(), pty.initial()));
}

// Descriptors of this process open on path.
int OpenOn(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// A program in the background of its terminal must not hold it before it
// asks anything.
TEST(NewConsolePrompterTest, TheDeviceIsOpenedByItsFirstUse) {
  Pty pty;
  const int before = OpenOn(pty.path());
  auto p = Open(pty.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(OpenOn(pty.path()), before);
  ASSERT_TRUE(p->Console()->Write("Password: "));
  EXPECT_EQ(pty.ReadUntil(": "), "Password: ");
  EXPECT_EQ(OpenOn(pty.path()), before + 1);
}

TEST(NewConsolePrompterTest, AMissingDeviceFailsWithTheOpenError) {
  auto p = NewConsolePrompter(slog::Logger(), "/nonexistent/tty");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "open /nonexistent/tty: no such file or directory");
  EXPECT_NE(errors::As<errors::PathError>(p.error()), nullptr);
}

}  // namespace
}  // namespace terminal
