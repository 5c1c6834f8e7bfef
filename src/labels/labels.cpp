#include "labels/labels.h"

#include <algorithm>
#include <charconv>

#include "text/sprintf.h"

namespace labels {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A name: up to 63 characters, alphanumerics with '-', '_' or '.' inside.
errors::Status ValidateName(std::string_view what, std::string_view s) {
  if (s.empty()) return errors::Fail(errors::Errorf("%s must be non-empty", what));
  if (s.size() > kMaxNameLength) {
    return errors::Fail(
        errors::Errorf("%s must be no more than %d characters: %q", what, kMaxNameLength, s));
  }
  bool ok = IsAlnum(s.front()) && IsAlnum(s.back());
  for (char c : s) ok = ok && (IsAlnum(c) || c == '-' || c == '_' || c == '.');
  if (!ok) {
    return errors::Fail(errors::Errorf(
        "%s %q must consist of alphanumeric characters, '-', '_' or '.', and must start and "
        "end with an alphanumeric character",
        what, s));
  }
  return {};
}

// A DNS subdomain: dot-separated lower-case labels of alphanumerics and '-'.
errors::Status ValidatePrefix(std::string_view s) {
  bool ok = !s.empty() && s.size() <= kMaxPrefixLength;
  size_t start = 0;
  while (ok) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    ok = !label.empty() && lower_alnum(label.front()) && lower_alnum(label.back());
    for (char c : label) ok = ok && (lower_alnum(c) || c == '-');
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok) return errors::Fail(errors::Errorf("prefix part %q must be a DNS subdomain", s));
  return {};
}

std::string_view OpText(Operator op) {
  switch (op) {
    case Operator::kEquals:
      return "=";
    case Operator::kDoubleEquals:
      return "==";
    case Operator::kNotEquals:
      return "!=";
    case Operator::kIn:
      return " in ";
    case Operator::kNotIn:
      return " notin ";
    case Operator::kGreaterThan:
      return ">";
    case Operator::kLessThan:
      return "<";
    default:
      return "";
  }
}

// The lexer: identifiers are runs of characters other than blanks and the
// operator characters.
bool IsSpecial(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '!' || c == '=' || c == '<' || c == '>' ||
         c == '(' || c == ')' || c == ',';
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The next token: an operator text, an identifier, or "" at the end.
  std::string Peek() {
    size_t save = pos_;
    std::string t = Next();
    pos_ = save;
    return t;
  }
  std::string Next() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n')) ++pos_;
    if (pos_ >= s_.size()) return "";
    char c = s_[pos_];
    if ((c == '!' || c == '=') && pos_ + 1 < s_.size() && s_[pos_ + 1] == '=') {
      pos_ += 2;
      return std::string{c, '='};
    }
    if (IsSpecial(c)) {
      ++pos_;
      return std::string(1, c);
    }
    size_t start = pos_;
    while (pos_ < s_.size() && !IsSpecial(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  static bool IsIdentifier(const std::string& t) { return !t.empty() && !IsSpecial(t[0]); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::string Found(const std::string& t) { return t.empty() ? "end of string" : "'" + t + "'"; }

errors::Result<Requirement> ParseRequirement(Lexer& lx) {
  std::string t = lx.Next();
  if (t == "!") {
    std::string key = lx.Next();
    if (!Lexer::IsIdentifier(key)) {
      return errors::Fail(errors::Errorf("found %s, expected: identifier after '!'", Found(key)));
    }
    return Requirement::New(key, Operator::kDoesNotExist, {});
  }
  if (!Lexer::IsIdentifier(t)) {
    return errors::Fail(errors::Errorf("found %s, expected: !, identifier", Found(t)));
  }
  std::string key = t;
  std::string op = lx.Peek();
  if (op.empty() || op == ",") return Requirement::New(key, Operator::kExists, {});
  lx.Next();
  if (op == "=" || op == "==" || op == "!=") {
    std::string v;
    std::string next = lx.Peek();
    if (Lexer::IsIdentifier(next)) {
      v = lx.Next();
    } else if (!next.empty() && next != ",") {
      return errors::Fail(errors::Errorf("found %s, expected: identifier", Found(next)));
    }
    Operator o = op == "=" ? Operator::kEquals
                           : (op == "==" ? Operator::kDoubleEquals : Operator::kNotEquals);
    return Requirement::New(key, o, {v});
  }
  if (op == ">" || op == "<") {
    std::string v = lx.Next();
    if (!Lexer::IsIdentifier(v)) {
      return errors::Fail(errors::Errorf("found %s, expected: integer", Found(v)));
    }
    return Requirement::New(key, op == ">" ? Operator::kGreaterThan : Operator::kLessThan, {v});
  }
  if (op == "in" || op == "notin") {
    std::string open = lx.Next();
    if (open != "(") return errors::Fail(errors::Errorf("found %s, expected: '('", Found(open)));
    std::vector<std::string> values;
    while (true) {
      std::string v;
      if (Lexer::IsIdentifier(lx.Peek())) v = lx.Next();
      values.push_back(v);
      std::string sep = lx.Next();
      if (sep == ")") break;
      if (sep != ",") {
        return errors::Fail(errors::Errorf("found %s, expected: ',', ')'", Found(sep)));
      }
    }
    return Requirement::New(key, op == "in" ? Operator::kIn : Operator::kNotIn, std::move(values));
  }
  return errors::Fail(
      errors::Errorf("found %s, expected: in, notin, =, ==, !=, gt, lt", Found(op)));
}

}  // namespace

errors::Status ValidateKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash != std::string_view::npos) {
    if (auto st = ValidatePrefix(key.substr(0, slash)); !st) return st;
    return ValidateName("name part", key.substr(slash + 1));
  }
  return ValidateName("name part", key);
}

errors::Status ValidateValue(std::string_view value) {
  if (value.empty()) return {};
  return ValidateName("value", value);
}

errors::Result<Requirement> Requirement::New(std::string_view key, Operator op,
                                             std::vector<std::string> values) {
  if (auto st = ValidateKey(key); !st) {
    return errors::Fail(errors::Errorf("key %q: %w", key, st.error()));
  }
  switch (op) {
    case Operator::kExists:
    case Operator::kDoesNotExist:
      if (!values.empty()) {
        return errors::Fail(errors::New("values set must be empty for exists and does not exist"));
      }
      break;
    case Operator::kIn:
    case Operator::kNotIn:
      if (values.empty()) {
        return errors::Fail(errors::New("for 'in', 'notin' operators, values set can't be empty"));
      }
      break;
    case Operator::kGreaterThan:
    case Operator::kLessThan:
      if (values.size() != 1) {
        return errors::Fail(errors::New("for 'Gt', 'Lt' operators, exactly one value is required"));
      }
      {
        int64_t n = 0;
        const std::string& v = values.front();
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || p != v.data() + v.size()) {
          return errors::Fail(
              errors::Errorf("for 'Gt', 'Lt' operators, the value must be an integer: %q", v));
        }
      }
      break;
    default:
      if (values.size() != 1) {
        return errors::Fail(errors::New("exact-match compatibility requires one single value"));
      }
  }
  if (op != Operator::kGreaterThan && op != Operator::kLessThan) {
    for (const std::string& v : values) {
      if (auto st = ValidateValue(v); !st) {
        return errors::Fail(
            errors::Errorf("values[%d][%s]: %w", &v - values.data(), key, st.error()));
      }
    }
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  Requirement r;
  r.key_ = std::string(key);
  r.op_ = op;
  r.values_ = std::move(values);
  return r;
}

bool Requirement::Matches(const LabelSet& labels) const {
  const bool has = labels.Has(key_);
  auto in_values = [&] {
    return has && std::binary_search(values_.begin(), values_.end(), labels.Get(key_));
  };
  switch (op_) {
    case Operator::kExists:
      return has;
    case Operator::kDoesNotExist:
      return !has;
    case Operator::kEquals:
    case Operator::kDoubleEquals:
    case Operator::kIn:
      return in_values();
    case Operator::kNotEquals:
    case Operator::kNotIn:
      return !in_values();
    case Operator::kGreaterThan:
    case Operator::kLessThan: {
      if (!has) return false;
      int64_t have = 0, want = 0;
      const std::string h = labels.Get(key_);
      auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), have);
      if (ec != std::errc() || p != h.data() + h.size()) return false;
      std::from_chars(values_[0].data(), values_[0].data() + values_[0].size(), want);
      return op_ == Operator::kGreaterThan ? have > want : have < want;
    }
  }
  return false;
}

std::string Requirement::String() const {
  switch (op_) {
    case Operator::kExists:
      return key_;
    case Operator::kDoesNotExist:
      return "!" + key_;
    case Operator::kIn:
    case Operator::kNotIn: {
      std::string out = key_ + std::string(OpText(op_)) + "(";
      for (size_t i = 0; i < values_.size(); ++i) out += (i ? "," : "") + values_[i];
      return out + ")";
    }
    default:
      return key_ + std::string(OpText(op_)) + values_.front();
  }
}

void Selector::Add(Requirement r) {
  auto at =
      std::upper_bound(reqs_.begin(), reqs_.end(), r.Key(),
                       [](const std::string& k, const Requirement& x) { return k < x.Key(); });
  reqs_.insert(at, std::move(r));
}

Selector Selector::With(const std::vector<Requirement>& more) const {
  Selector s = *this;
  for (const Requirement& r : more) s.Add(r);
  return s;
}

bool Selector::Matches(const LabelSet& labels) const {
  return std::all_of(reqs_.begin(), reqs_.end(),
                     [&](const Requirement& r) { return r.Matches(labels); });
}

std::string Selector::String() const {
  std::string out;
  for (const Requirement& r : reqs_) {
    if (!out.empty()) out += ",";
    out += r.String();
  }
  return out;
}

errors::Result<Selector> Parse(std::string_view text) {
  Selector sel;
  Lexer lx(text);
  if (lx.Peek().empty()) return sel;
  while (true) {
    auto r = ParseRequirement(lx);
    if (!r) return errors::Fail(r.error());
    sel.Add(std::move(*r));
    std::string t = lx.Next();
    if (t.empty()) return sel;
    if (t != ",") return errors::Fail(errors::Errorf("found %s, expected: ','", Found(t)));
  }
}

}  // namespace labels
