#include "sshutils/conf/writer.h"

#include <type_traits>

#include "sshutils/conf/fields.h"
#include "sshutils/conf/lexer.h"
#include "sshutils/conf/strings.h"
#include "sshutils/conf/validate.h"
#include "sshutils/conf/values.h"

namespace sshutils::conf {
namespace {

constexpr std::string_view kIndent = "    ";

// How the reader takes a value apart, which decides how it must be written
// for the reader to give it back.
enum class ValueForm {
  kRestOfLine,  // the rest of the line, outer quotes removed (IdentityFile)
  kCommaPiece,  // one piece between commas, outer quotes removed
  kSpaceWord,   // one word between blanks, quotes group, outer ones removed
  kMatchWord,   // a Match word: as kSpaceWord
};

bool HoldsLineEnd(std::string_view s) { return s.find_first_of("#\r\n") != std::string_view::npos; }

// Between a keyword and its value: one blank, or " = " before a value that
// begins with "=", which the blank alone would let the reader take for the
// separator.
std::string_view Separator(std::string_view value) { return value.starts_with('=') ? " = " : " "; }

// Whether the reader gives v back for text written in form.
bool ReadsBack(ValueForm form, std::string_view text, std::string_view v) {
  if (text.empty() || HoldsLineEnd(text)) return false;
  switch (form) {
    case ValueForm::kRestOfLine:
      return DeQuote(TrimSpace(text)) == v;
    case ValueForm::kCommaPiece:
      return !v.empty() && text.find(',') == std::string_view::npos && DeQuote(text) == v;
    case ValueForm::kSpaceWord:
    case ValueForm::kMatchWord: {
      // Followed by another word, so that a quote left open shows.
      Lexer words = lexWords(std::string(text) + " x", "", IsBlankTabLF);
      Item first = words.nextItem();
      Item second = words.nextItem();
      return first.typ == itemValue && DeQuote(first.val) == v && second.typ == itemValue &&
             second.val == "x" && words.nextItem().typ != itemValue;
    }
  }
  return false;
}

// The entry as the list rule quotes it when that reads back as the entry;
// else the first of the entry itself, or with quotes around it, before or
// behind it, that does. An entry no text gives back (a line end or a
// comment sign in it, a comma in a comma list) is written by the list rule:
// validation refuses it before a file is written.
std::string Quoted(ValueForm form, std::string_view v) {
  std::string ruled = QuoteEntry(v);
  if (ReadsBack(form, ruled, v)) return ruled;
  const std::string q = "\"";
  for (std::string c :
       {std::string(v), q + std::string(v) + q, q + std::string(v), std::string(v) + q}) {
    if (ReadsBack(form, c, v)) return c;
  }
  return ruled;
}

std::string JoinQuoted(const StringList& list, std::string_view sep, ValueForm form) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += Quoted(form, list[i]);
  }
  return out;
}

// Whether the reader takes text as one whole word, quotes and all.
bool OneRawWord(std::string_view text) {
  if (text.empty() || HoldsLineEnd(text)) return false;
  Lexer words = lexWords(std::string(text) + " x", "", IsBlankTabLF);
  Item first = words.nextItem();
  Item second = words.nextItem();
  return first.typ == itemValue && first.val == text && second.typ == itemValue &&
         second.val == "x" && words.nextItem().typ != itemValue;
}

// Match words as the reader gives them back. The reader keeps the word after
// "exec" as it was written, quotes and all: one held that way (one whole
// word) is written as it is held, so it reads back the same; a command held
// unquoted, as code builds it, is quoted by the list rule. The other words
// are unquoted words.
std::string MatchWords(const StringList& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    const bool raw = i > 0 && ToLower(words[i - 1]) == "exec" && OneRawWord(words[i]);
    out += raw ? words[i] : Quoted(ValueForm::kMatchWord, words[i]);
  }
  return out;
}

// A Match block's header line, without its line feed.
std::string MatchLine(const StringList& words) {
  const std::string text = MatchWords(words);
  return "Match" + std::string(Separator(text)) + text;
}

class Writer {
 public:
  std::string Run(const Config& cfg) {
    for (const auto& block : cfg) {
      if (block) Block(*block);
    }
    return std::move(out_);
  }

 private:
  // A setting with no text cannot be read ("Missing value"): it writes no
  // line rather than one that breaks the file.
  void Line(std::string_view keyword, std::string_view value) {
    if (TrimSpace(value).empty()) return;
    out_ += indent_;
    out_ += keyword;
    out_ += Separator(value);
    out_ += value;
    out_ += '\n';
  }

  void Block(const Host& h) {
    if (h.Host && !h.Host->empty()) {
      std::string words;
      for (size_t i = 0; i < h.Host->size(); ++i) words += (i ? " " : "") + (*h.Host)[i];
      out_ += "Host" + std::string(Separator(words)) + words + "\n";
      indent_ = kIndent;
    } else if (h.Match && !h.Match->empty()) {
      out_ += MatchLine(*h.Match) + "\n";
      indent_ = kIndent;
    }
    if (h.ZZZUnknownOptions) {
      // std::map keeps its keys in ascending byte order.
      for (const auto& [keyword, value] : *h.ZZZUnknownOptions) Line(keyword, value);
    }
    ForEachField(h, [this](std::string_view name, const auto& field) {
      if (name == "Host" || name == "Match" || !field) return;
      Field(name, *field);
    });
  }

  void Field(std::string_view name, const std::string& v) {
    // The one text setting read without its outer quotes: a path with a
    // blank goes in quotes, as for IdentityFile, so that a reader splitting
    // words (the system ssh's) takes it whole.
    Line(name, name == "IdentityAgent" ? Quoted(ValueForm::kRestOfLine, v) : v);
  }
  void Field(std::string_view name, bool v) { Line(name, v ? "yes" : "no"); }
  void Field(std::string_view name, int v) { Line(name, std::to_string(v)); }
  void Field(std::string_view name, YesNoAskAlwaysEtc v) {
    const auto& words = YesNoAskAlwaysEtcReverseMap();
    if (auto it = words.find(v); it != words.end()) Line(name, it->second);
  }
  void Field(std::string_view name, const StringList& list) {
    if (list.empty()) return;
    if (isCommaSep(name)) {
      Line(name, JoinQuoted(list, ",", ValueForm::kCommaPiece));
    } else if (isSpaceSep(name)) {
      Line(name, JoinQuoted(list, " ", ValueForm::kSpaceWord));
    } else {
      for (const std::string& e : list) Line(name, Quoted(ValueForm::kRestOfLine, e));
    }
  }
  void Field(std::string_view name, const ForwardList& list) {
    for (const auto& f : list) {
      if (f) Line(name, f->String());
    }
  }
  void Field(std::string_view name, const std::vector<int>& list) {
    if (list.empty()) return;
    std::string v;
    for (size_t i = 0; i < list.size(); ++i) v += (i ? "," : "") + std::to_string(list[i]);
    Line(name, v);
  }
  template <class T>
  requires requires(const T& t) { t.String(); }
  void Field(std::string_view name, const T& v) { Line(name, v.String()); }

  std::string out_;
  std::string_view indent_;
};

// Match criteria without an argument.
bool StandsAlone(std::string_view criterion) {
  return criterion == "all" || criterion == "canonical" || criterion == "final";
}

// Filters one field of a copy; false when the copy is to be left out.
bool FilterField(Host& h, std::string_view name,
                 const std::function<bool(std::string_view)>& test) {
  if (name == "Host") {
    // A block without Host words (the global block) has nothing to select.
    if (!h.Host || h.Host->empty()) return true;
    StringList kept;
    for (const std::string& w : *h.Host) {
      if (!test(w)) kept.push_back(w);
    }
    if (kept.empty()) return false;
    h.Host = std::move(kept);
    return true;
  }
  if (name == "Match") {
    if (!h.Match || h.Match->empty()) return true;
    const StringList& words = *h.Match;
    StringList kept;
    for (size_t i = 0; i < words.size();) {
      std::string criterion = ToLower(words[i]);
      if (StandsAlone(criterion)) {
        if (!test(criterion)) kept.push_back(std::move(criterion));
        i += 1;
        continue;
      }
      if (i + 1 < words.size() && !test(criterion) && !test(words[i + 1])) {
        kept.push_back(std::move(criterion));
        kept.push_back(words[i + 1]);
      }
      i += 2;
    }
    if (kept.empty()) return false;
    h.Match = std::move(kept);
    return true;
  }
  ForEachField(h, [&](std::string_view field_name, auto& field) {
    if (field_name != name || !field) return;
    using T = typename std::remove_reference_t<decltype(field)>::value_type;
    if constexpr (std::is_same_v<T, std::string>) {
      if (test(*field)) field.reset();
    } else if constexpr (std::is_same_v<T, StringList>) {
      StringList kept;
      for (const std::string& e : *field) {
        if (!test(e)) kept.push_back(e);
      }
      if (kept.empty()) {
        field.reset();
      } else {
        field = std::move(kept);
      }
    }
  });
  return true;
}

bool HasField(std::string_view name) {
  if (name == "ZZZUnknownOptions" || name == "zzzCustomOptions") return true;
  bool found = false;
  Host probe;
  ForEachField(probe, [&](std::string_view field_name, const auto&) {
    found = found || field_name == name;
  });
  return found;
}

}  // namespace

std::string QuoteEntry(std::string_view entry) {
  if (entry.find_first_of(" \t") != std::string_view::npos &&
      (entry.empty() || entry.front() != '"')) {
    return "\"" + std::string(entry) + "\"";
  }
  return std::string(entry);
}

std::string String(const Config& cfg) { return Writer().Run(cfg); }

bool MatchWordsWritable(const StringList& words) {
  if (words.empty()) return true;
  // The header as written, then a line that must still read as its own.
  Lexer l = lexNoIncludes(MatchLine(words) + "\nPort 1\n", "");
  if (l.nextItem().typ != tokMatch) return false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (l.nextItem().typ != itemMatchValue) return false;
  }
  return l.nextItem().typ == tokPort;
}

errors::Result<Config> FilterOut(const Config& cfg, const std::vector<std::string>& fields,
                                 const std::function<bool(std::string_view)>& test) {
  Config out;
  for (const auto& block : cfg) {
    if (!block) continue;
    auto copy = std::make_shared<Host>(*block);
    bool keep = true;
    for (const std::string& name : fields) {
      if (!HasField(name)) return errors::Fail(NewInvalidFieldError(name));
      if (!FilterField(*copy, name, test)) {
        keep = false;
        break;
      }
    }
    if (keep) out.push_back(std::move(copy));
  }
  return out;
}

bool isCommaSep(std::string_view name) { return commaSep().contains(name); }
bool isSpaceSep(std::string_view name) { return spaceSep().contains(name); }

}  // namespace sshutils::conf
