#include "sshutils/conf/parser.h"

#include <type_traits>
#include <utility>

#include "sshutils/conf/parse_error.h"
#include "sshutils/conf/readers.h"
#include "sshutils/conf/strings.h"
#include "sshutils/match/match.h"

namespace sshutils::conf {
namespace {

using enum YesNoAskAlwaysEtc;

// The answer words each keyword admits.
const std::set<YesNoAskAlwaysEtc>& Admitted(TokenID token) {
  static const auto* table = new std::map<TokenID, std::set<YesNoAskAlwaysEtc>>{
      {tokAddKeysToAgent, {Yes, Ask, Confirm, No}},
      {tokCanonicalizeHostname, {Yes, No, Always}},
      {tokControlMaster, {Yes, No, Ask, Auto, AutoAsk}},
      {tokRequestTTY, {Yes, No, Auto, Force}},
      {tokStrictHostKeyChecking, {Yes, No, Ask, AcceptNew}},
      {tokTunnel, {Yes, No, PointToPoint, Ethernet}},
      {tokUpdateHostKeys, {Yes, No, Ask}},
      {tokVerifyHostKeyDNS, {Yes, No, Ask}},
  };
  return table->at(token);
}

class Parser {
 public:
  Parser(Lexer& l, bool keep) : l_(l), keep_(keep) {}

  errors::Result<Config> Run() {
    NewBlock(false);
    while (true) {
      Item it = l_.nextItem();
      switch (it.typ) {
        case tokHost:
          NewBlock(false);
          continue;
        case tokMatch:
          NewBlock(true);
          prev_match_.clear();
          continue;
        case itemHostValue:
          cur_->Host->push_back(std::move(it.val));
          continue;
        case itemMatchValue: {
          // An exec command keeps its quotes and blanks; other words are
          // unquoted.
          std::string word = ToLower(prev_match_) == "exec" ? it.val : DeQuote(it.val);
          prev_match_ = word;
          if (!cur_->Match) cur_->Match.emplace();
          cur_->Match->push_back(std::move(word));
          continue;
        }
        case itemEOF:
          return Finish();
        case itemError:
          if (auto st = Unknown(it); !st) return errors::Fail(st.error());
          continue;
        case itemValue:
          return errors::Fail(errors::New("This is a bug in the parser"));
        default:
          break;
      }
      if (it.typ > 0 && it.typ < itemValue) {
        if (auto st = Keyword(it); !st) return errors::Fail(st.error());
        if (at_eof_) return Finish();
        continue;
      }
      return errors::Fail(MakeError(ParseError{it.val, it.file, it.line, it.err}));
    }
  }

 private:
  void NewBlock(bool match) {
    if (cur_) result_.push_back(std::move(cur_));
    cur_ = std::make_shared<conf::Host>();
    if (match) {
      cur_->Match.emplace();
    } else {
      cur_->Host.emplace();
    }
    if (keep_) cur_->ZZZUnknownOptions.emplace();
  }

  Config Finish() {
    result_.push_back(std::move(cur_));
    return std::move(result_);
  }

  // A repeated keyword: its value is taken and dropped unexamined. A value
  // the scanner reported missing comes as an error and an empty value; both
  // go. The end of the input is kept, so that a trailing keyword without a
  // value ends the parse normally.
  errors::Status Skip() {
    Item it = l_.nextItem();
    if (it.typ == itemError) it = l_.nextItem();
    if (it.typ == itemEOF) at_eof_ = true;
    return {};
  }

  // The keyword goes in front of a reader's ParseError.
  static errors::Error WithKeyword(const Item& kw, const errors::Error& e) {
    if (auto pe = errors::Cast<ParseError>(e)) {
      ParseError c = *pe;
      c.msg = kw.val + " " + c.msg;
      return MakeError(std::move(c));
    }
    return e;
  }

  template <class T, class Read>
  errors::Status FirstWins(const Item& kw, std::optional<T>& field, Read read) {
    if (field) return Skip();
    auto v = read(l_);
    if (!v) return errors::Fail(WithKeyword(kw, v.error()));
    field = std::move(*v);
    return {};
  }

  template <class T, class Read>
  errors::Status Append(const Item& kw, std::optional<std::vector<T>>& field, Read read) {
    auto v = read(l_);
    if (!v) return errors::Fail(WithKeyword(kw, v.error()));
    if (!field) field.emplace();
    if constexpr (std::is_same_v<T, std::shared_ptr<Forward>>) {
      field->push_back(std::make_shared<Forward>(std::move(*v)));
    } else {
      field->push_back(std::move(*v));
    }
    return {};
  }

  errors::Status AppendWords(const Item& kw, std::optional<StringList>& field,
                             std::vector<std::string>* words_out = nullptr) {
    auto v = getSpaceSepStrings(l_);
    if (!v) return errors::Fail(WithKeyword(kw, v.error()));
    if (!field) field.emplace();
    field->insert(field->end(), v->begin(), v->end());
    if (words_out) *words_out = std::move(*v);
    return {};
  }

  errors::Status ReadAddressFamily(const Item& kw) {
    if (cur_->AddressFamily) return Skip();
    Item it = l_.nextItem();
    if (it.typ != itemValue) {
      return errors::Fail(MakeError(ParseError{it.val, it.file, it.line, std::nullopt}));
    }
    std::string family = ToLower(TrimSpace(it.val));
    if (family != "any" && family != "inet" && family != "inet6") {
      return errors::Fail(
          MakeError(ParseError{kw.val + " " + it.val, it.file, it.line, std::nullopt}));
    }
    cur_->AddressFamily = std::move(family);
    return {};
  }

  errors::Status ReadIPQoS(const Item& kw) {
    if (cur_->IPQoS) return Skip();
    auto v = getSpaceSepStrings(l_);
    if (!v) return errors::Fail(WithKeyword(kw, v.error()));
    if (v->size() > 2) {
      std::string extra;
      for (size_t i = 2; i < v->size(); ++i) extra += (i > 2 ? ", " : "") + (*v)[i];
      return errors::Fail(
          MakeError(ParseError{kw.val + " " + extra, kw.file, kw.line, std::nullopt}));
    }
    cur_->IPQoS = std::move(*v);
    return {};
  }

  errors::Status ReadIgnoreUnknown(const Item& kw) {
    std::vector<std::string> words;
    if (auto st = AppendWords(kw, cur_->IgnoreUnknown, &words); !st) return st;
    for (const std::string& w : words) ignore_patterns_.push_back(ToLower(TrimSpace(w)));
    return {};
  }

  errors::Status Keyword(const Item& kw) {
    Host& h = *cur_;
    auto answer = [&](Lexer& l) { return getYesNoAskAlwaysEtc(l, Admitted(kw.typ)); };
    auto dequoted = [](Lexer& l) -> errors::Result<std::string> {
      auto s = getString(l);
      if (!s) return s;
      return DeQuote(*s);
    };
    const bool proxy_set = h.ProxyJump || h.ProxyCommand;
    switch (kw.typ) {
#define Bool(F) FirstWins(kw, h.F, getBool)
#define Int(F) FirstWins(kw, h.F, getInt)
#define String(F) FirstWins(kw, h.F, getString)
#define DeQuotedString(F) FirstWins(kw, h.F, dequoted)
#define AppendDeQuoted(F) Append(kw, h.F, dequoted)
#define CommaStrings(F) FirstWins(kw, h.F, getCommaSepStrings)
#define SpaceStrings(F) FirstWins(kw, h.F, getSpaceSepStrings)
#define CommaInts(F) FirstWins(kw, h.F, getCommaSepInts)
#define Answer(F) FirstWins(kw, h.F, answer)
#define ControlPersistValue(F) FirstWins(kw, h.F, parseControlPersist)
#define HostPortValue(F) FirstWins(kw, h.F, parseHostPort)
#define DurationValue(F) FirstWins(kw, h.F, parseForwardX11Timeout)
#define RekeyLimitValue(F) FirstWins(kw, h.F, parseRekeyLimit)
#define AppendForward(F) Append(kw, h.F, parseForward)
#define ProxyCommandString(F) (proxy_set ? Skip() : FirstWins(kw, h.F, getString))
#define ProxyJumpList(F) (proxy_set ? Skip() : FirstWins(kw, h.F, getCommaSepStrings))
#define SendEnvWords(F) AppendWords(kw, h.F)
#define IgnoreUnknownWords(F) ReadIgnoreUnknown(kw)
#define IPQoSWords(F) ReadIPQoS(kw)
#define AddressFamily(F) ReadAddressFamily(kw)
#define HostWords(F) \
  errors::Status {}
#define MatchWords(F) \
  errors::Status {}
#define VDK_SSH_KEYWORD(Field, keyword, token, Reader) \
  case token:                                          \
    return Reader(Field);
#include "sshutils/conf/keywords.def"
#undef VDK_SSH_KEYWORD
#undef Bool
#undef Int
#undef String
#undef DeQuotedString
#undef AppendDeQuoted
#undef CommaStrings
#undef SpaceStrings
#undef CommaInts
#undef Answer
#undef ControlPersistValue
#undef HostPortValue
#undef DurationValue
#undef RekeyLimitValue
#undef AppendForward
#undef ProxyCommandString
#undef ProxyJumpList
#undef SendEnvWords
#undef IgnoreUnknownWords
#undef IPQoSWords
#undef AddressFamily
#undef HostWords
#undef MatchWords
      default:
        return errors::Fail(MakeError(ParseError{kw.val, kw.file, kw.line, kw.err}));
    }
  }

  // An error item where a keyword should be: an unknown keyword or a
  // scanner fault.
  errors::Status Unknown(const Item& err) {
    // A fault that ended the scan (a stray character, a failed Include) has
    // no value to keep or pass over; it is reported as itself.
    if (!l_.stopped()) {
      if (keep_) {
        auto v = getString(l_);
        if (!v) {
          // The keyword as written, with the scanner's reason for the value
          // ("Missing value"), as a value that cannot be read says it
          // under IgnoreUnknown too.
          ParseError pe{err.val, err.file, err.line, std::nullopt};
          if (auto why = errors::Cast<ParseError>(v.error())) pe.lexErr = why->lexErr;
          return errors::Fail(MakeError(std::move(pe)));
        }
        (*cur_->ZZZUnknownOptions)[err.val] = std::move(*v);
        return {};
      }
      const std::string subject = ToLower(TrimSpace(err.val));
      for (const std::string& pattern : ignore_patterns_) {
        if (match::MatchPattern(subject, pattern)) {
          auto v = getString(l_);
          if (!v) return errors::Fail(v.error());
          return {};
        }
      }
    }
    return errors::Fail(MakeError(ParseError{err.val, err.file, err.line, err.err}));
  }

  Lexer& l_;
  const bool keep_;
  std::shared_ptr<conf::Host> cur_;
  Config result_;
  std::vector<std::string> ignore_patterns_;  // trimmed, lower case, in order seen
  std::string prev_match_;
  bool at_eof_ = false;
};

}  // namespace

errors::Result<Config> ParseItems(Lexer& l, bool keep_unknown) {
  return Parser(l, keep_unknown).Run();
}

errors::Result<Config> ParseStringWithSourceFilename(std::string text, std::string source,
                                                     bool keep_unknown) {
  Lexer l = lex(std::move(text), std::move(source));
  return ParseItems(l, keep_unknown);
}

errors::Result<Config> ParseSSHConfig(const std::string& path, bool keep_unknown) {
  errors::Result<std::string> content = ReadConfigFile(path);
  if (!content) return errors::Fail(content.error());
  return ParseStringWithSourceFilename(std::move(*content), path, keep_unknown);
}

}  // namespace sshutils::conf
