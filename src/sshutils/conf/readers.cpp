#include "sshutils/conf/readers.h"

#include <cstdint>

#include "sshutils/conf/parse_error.h"
#include "sshutils/conf/strings.h"

namespace sshutils::conf {
namespace {

// The failure of a reader handed an item that is not a value. Only plain
// readers pass on the scanner's own error.
errors::Error NotAValue(const Item& it, bool with_lex_err) {
  ParseError pe{it.val, it.file, it.line, std::nullopt};
  if (with_lex_err && it.typ == itemError) pe.lexErr = it.err;
  return MakeError(std::move(pe));
}

errors::Error ValueError(const Item& it) {
  return MakeError(ParseError{it.val, it.file, it.line, std::nullopt});
}

// A signed decimal that fits in 32 bits: an optional sign and digits.
std::optional<int> ReadInt32(std::string_view s) {
  std::optional<int64_t> v = ParseDecimal(s, INT32_MIN, INT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

errors::Error NotNumeric(const Item& it, std::string_view text) {
  return MakeError(
      LexemeError{"item (`" + std::string(text) + "') isn't be numeric", it.file, it.line});
}

// Takes the value item for a type reader and fills a fresh value with Parse.
template <class T>
errors::Result<T> ParseTyped(Lexer& l) {
  Item it = l.nextItem();
  if (it.typ != itemValue) return errors::Fail(NotAValue(it, false));
  T v;
  if (auto st = v.Parse(TrimSpace(it.val)); !st) {
    return errors::Fail(errToParseError(it, st.error()));
  }
  return v;
}

}  // namespace

errors::Error errToParseError(const Item& item, const errors::Error& failure) {
  LexemeError le;
  if (auto existing = errors::Cast<LexemeError>(failure)) {
    le = *existing;
  } else {
    le.msg = failure.Message();
  }
  le.file = item.file;
  le.line = item.line;
  return MakeError(ParseError{item.val, item.file, item.line, std::move(le)});
}

errors::Result<int> getInt(Lexer& l) {
  Item it = l.nextItem();
  if (it.typ != itemValue) return errors::Fail(NotAValue(it, true));
  std::optional<int> v = ReadInt32(TrimSpace(it.val));
  if (!v) return errors::Fail(NotNumeric(it, it.val));
  return *v;
}

errors::Result<bool> getBool(Lexer& l) {
  Item it = l.nextItem();
  if (it.typ != itemValue) return errors::Fail(NotAValue(it, true));
  const std::string word = ToLower(TrimSpace(it.val));
  if (word == "yes" || word == "true") return true;
  if (word == "no" || word == "false") return false;
  return errors::Fail(ValueError(it));
}

errors::Result<YesNoAskAlwaysEtc> getYesNoAskAlwaysEtc(
    Lexer& l, const std::set<YesNoAskAlwaysEtc>& admitted) {
  Item it = l.nextItem();
  if (it.typ != itemValue) return errors::Fail(NotAValue(it, true));
  const auto& words = YesNoAskAlwaysEtcMap();
  auto found = words.find(ToLower(TrimSpace(it.val)));
  if (found == words.end() || !admitted.contains(found->second)) {
    return errors::Fail(ValueError(it));
  }
  return found->second;
}

errors::Result<std::string> getString(Lexer& l) {
  Item it = l.nextItem();
  if (it.typ != itemValue) return errors::Fail(NotAValue(it, true));
  return std::string(TrimSpace(it.val));
}

errors::Result<std::vector<std::string>> getSpaceSepStrings(Lexer& l) {
  Item it = l.nextItem();
  if (it.typ != itemValue) return errors::Fail(NotAValue(it, true));
  std::vector<std::string> out;
  // Dropping the word scanner when the list ends stops it: nothing waits.
  Lexer words = lexWords(it.val, it.file, IsBlankTabLF);
  for (Item w = words.nextItem();; w = words.nextItem()) {
    if (w.typ == itemValue) {
      out.push_back(DeQuote(w.val));
    } else if (w.typ == itemError) {
      return errors::Fail(ValueError(it));
    } else {
      break;
    }
  }
  return out;
}

errors::Result<std::vector<std::string>> getCommaSepStrings(Lexer& l) {
  Item it = l.nextItem();
  if (it.typ != itemValue) return errors::Fail(NotAValue(it, true));
  std::vector<std::string> out;
  std::string_view rest = it.val;
  while (true) {
    const size_t comma = rest.find(',');
    std::string piece = DeQuote(rest.substr(0, comma));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

errors::Result<std::vector<int>> getCommaSepInts(Lexer& l) {
  Item it = l.nextItem();
  if (it.typ != itemValue) return errors::Fail(NotAValue(it, true));
  std::vector<int> out;
  std::string_view rest = it.val;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) {
      std::optional<int> v = ReadInt32(piece);
      if (!v) return errors::Fail(NotNumeric(it, piece));
      out.push_back(*v);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

errors::Result<RekeyLimit> parseRekeyLimit(Lexer& l) { return ParseTyped<RekeyLimit>(l); }
errors::Result<ControlPersist> parseControlPersist(Lexer& l) {
  return ParseTyped<ControlPersist>(l);
}
errors::Result<Duration> parseForwardX11Timeout(Lexer& l) { return ParseTyped<Duration>(l); }
errors::Result<Forward> parseForward(Lexer& l) { return ParseTyped<Forward>(l); }
errors::Result<HostPort> parseHostPort(Lexer& l) { return ParseTyped<HostPort>(l); }

}  // namespace sshutils::conf
