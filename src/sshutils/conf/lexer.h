// The ssh_config scanner: turns text into a stream of items (keyword tokens,
// value texts, the words of Host and Match lines, errors, the end) that the
// parser pulls one at a time with nextItem(). It resolves Include itself: the
// files an Include line names are scanned in its place, and every item
// carries the path and line of the text it came from. Started in its
// word-splitting state it splits one text into words (Include arguments,
// blank-separated lists, Match exec commands).
//
// The scanner is pull-based: nextItem() runs the scan just far enough to
// produce the next item, so nothing runs beside the reader and dropping a
// Lexer stops its scan. A Lexer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "sshutils/conf/keywords.h"
#include "sshutils/conf/parse_error.h"

namespace sshutils::conf {

// Item kinds beside the keyword tokens.
inline constexpr TokenID itemValue = 101;       // the value text of a keyword line
inline constexpr TokenID itemHostValue = 102;   // one word of a Host line
inline constexpr TokenID itemMatchValue = 103;  // one word of a Match line
inline constexpr TokenID itemEOF = 104;         // the end of the whole input
inline constexpr TokenID itemError = 105;       // a fault; err holds the message

// Bounds on what an Include may pull in: nesting (which also ends a file
// that includes itself), the number of included texts in one scan, and the
// size of any one file and of all of them together.
inline constexpr int kMaxIncludeDepth = 16;
inline constexpr size_t kMaxIncludedFiles = 1024;
inline constexpr size_t kMaxConfigFileBytes = size_t{16} << 20;
inline constexpr size_t kMaxIncludedBytes = size_t{64} << 20;

struct Item {
  TokenID typ = 0;  // 0: the scan has stopped
  size_t pos = 0;   // byte offset of the item's text in its own text
  std::string file;
  int line = 0;
  std::string val;  // the item's text exactly as written
  std::optional<LexemeError> err;
};

// Reads a whole file. A file that does not exist must fail with an error
// that errors::IsErrno(err, ENOENT) recognises.
using FileOpener = std::function<errors::Result<std::string>(const std::string& path)>;
// Expands an Include pattern into paths; `from` names the top-level file of
// the scan, whichever included file the Include line is in.
using PathGlobber = std::function<errors::Result<std::vector<std::string>>(
    const std::string& pattern, const std::string& from)>;
// Whether a character separates words in the word-splitting state.
using SeparatorTest = std::function<bool(char32_t)>;

// Blank, tab and LF: the separators of Include arguments and blank-separated
// lists.
bool IsBlankTabLF(char32_t r);

// Whether the scanner reads all of s as one keyword: not empty, and every
// character a Unicode letter or digit.
bool IsKeywordText(std::string_view s);

class Lexer {
 public:
  Lexer(Lexer&&) noexcept;
  Lexer& operator=(Lexer&&) noexcept;
  ~Lexer();

  // The next item. After the scan has stopped: an empty item (typ 0).
  Item nextItem();
  // Whether the scan has ended and every item has been taken: nextItem()
  // gives only empty items from now on.
  bool stopped() const;
  // pos of the item returned last.
  size_t lastPos() const { return last_pos_; }

  struct Frame;
  enum class State;

 private:
  friend Lexer lexWithOpener(std::string, std::string, FileOpener, PathGlobber);
  friend Lexer lexWords(std::string, std::string, SeparatorTest);
  Lexer(std::string text, std::string filename, FileOpener opener, PathGlobber globber, State start,
        SeparatorTest sep);

  State Step(State s);
  State LexTop();
  State LexComment();
  State LexOpCode();
  State LexValue();
  State LexWords(TokenID kind);
  State LexQuoted();
  State LexChildFilename();
  State LexString();

  void SkipSeparator();
  char32_t Next();
  void Backup();
  void Emit(TokenID kind);
  void Ignore();
  // Sends an itemError with the text since the item began; start stays.
  void Err(std::string msg);
  Frame& Cur();

  std::vector<Frame> frames_;  // back() is the text being scanned; below it, where to return
  std::deque<Item> pending_;
  State state_;
  State quote_return_;
  int line_words_ = 0;  // words sent for the current Host or Match line
  FileOpener opener_;
  PathGlobber globber_;
  SeparatorTest sep_;
  size_t last_pos_ = 0;
  size_t included_files_ = 0;
  size_t included_bytes_ = 0;
};

// A scan of ssh_config text named filename (used in items and messages and,
// through its directory, for relative Include patterns), reading included
// files from disk.
Lexer lex(std::string text, std::string filename);
// The same with any file reader and pattern expander.
Lexer lexWithOpener(std::string text, std::string filename, FileOpener opener, PathGlobber globber);
// The same where every Include finds nothing.
Lexer lexNoIncludes(std::string text, std::string filename);
// The word splitter: one itemValue per word, then itemEOF; a "#" sends the
// current word (even empty) and stops. A double-quoted stretch stays part of
// its word, quotes included; an unclosed quote sends the rest of the text as
// an itemMatchValue. Items carry filename and line 1.
Lexer lexWords(std::string text, std::string filename, SeparatorTest sep);

// The platform's Include expansion: "~" expanded, a relative pattern taken
// against the directory of `from`, the top-level file of the scan (never the
// working directory), then file-name pattern matching. Paths come sorted;
// none is not an error.
errors::Result<std::vector<std::string>> Glob(const std::string& pattern, const std::string& from);
// A path with a leading "~" or "~/" replaced by the home directory. Fails
// with "cannot expand user-specific home dir" for "~name", and when no home
// directory can be found.
errors::Result<std::string> homedirExpand(const std::string& path);
// $HOME when set and not empty, else the user database's entry. Fails with
// "blank output when reading home directory" when neither gives one.
errors::Result<std::string> homedirFind();
// Reads a whole regular file of at most kMaxConfigFileBytes. Fails with
// "open <path>: ..." (ENOENT for a missing file), "read <path>: ...", or a
// too-large or not-regular file.
errors::Result<std::string> ReadConfigFile(const std::string& path);

}  // namespace sshutils::conf
