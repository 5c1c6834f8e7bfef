#include "settings/parse.h"

#include <algorithm>
#include <map>
#include <utility>

#include "settings/lexer.h"
#include "text/sprintf.h"
#include "text/text.h"

namespace settings {

namespace detail {
int64_t EndLine(const Node& n) {
  if (const auto* l = std::get_if<LiteralType>(&n.V)) return l->Tok.EndLine;
  if (const auto* l = std::get_if<ListType>(&n.V)) return l->Rbrack.Line;
  return std::get<ObjectType>(n.V).Rbrace.Line;
}
}  // namespace detail

namespace {

using detail::EndLine;
using detail::LexToken;

errors::Error At(const SourcePos& pos, std::string message) {
  return NewPositionedError(pos, errors::New(std::move(message)));
}

bool IsLiteral(TokenKind k) {
  return k == TokenKind::kNumber || k == TokenKind::kFloat || k == TokenKind::kBool ||
         k == TokenKind::kString || k == TokenKind::kHeredoc;
}

// Keys assigned in one block, by their text as written.
class AssignedKeys {
 public:
  errors::Status Add(const ObjectItem& item) {
    if (item.Keys.size() != 1 || !item.Assign) return {};
    const Token& key = item.Keys[0];
    if (!seen_.emplace(key.Text, key.Pos).second) {
      return errors::Fail(errors::Errorf(
          "The argument %q at %d:%d was already set. Each argument can only be defined once",
          key.Text, key.Pos.Line, key.Pos.Column));
    }
    return {};
  }

 private:
  std::map<std::string, SourcePos> seen_;
};

class Parser {
 public:
  explicit Parser(std::vector<LexToken> toks) : toks_(std::move(toks)) {}

  errors::Result<File> ParseHCL() {
    File f;
    f.Pos = SourcePos{"", 0, 1, 1};
    auto list = ParseObjectList(true, 0, nullptr);
    if (!list) return errors::Fail(list.error());
    f.Root = std::move(*list);
    return f;
  }

  errors::Result<File> ParseJSON() {
    File f;
    f.Pos = SourcePos{"", 0, 1, 1};
    auto obj = ParseJSONObject();
    if (!obj) return errors::Fail(obj.error());
    if (Cur().Kind != TokenKind::kEOF) return errors::Fail(Unexpected("end of text"));
    f.Root = std::move(std::get<ObjectType>(obj->V).List);
    Flatten(f.Root.Items);
    return f;
  }

 private:
  const Token& Cur() const { return toks_[i_].Tok; }
  void Next() {
    if (i_ + 1 < toks_.size()) ++i_;
  }
  std::vector<Comment> TakeBefore() { return std::exchange(toks_[i_].Before, {}); }

  errors::Error Unexpected(std::string_view wanted) const {
    return At(Cur().Pos, text::Sprintf("expected: %s got: %s", wanted,
                                       Cur().Kind == TokenKind::kEOF ? std::string("EOF")
                                                                     : text::Quote(Cur().Text)));
  }

  errors::Status Enter() {
    if (++depth_ > kMaxNesting) {
      return errors::Fail(At(Cur().Pos, text::Sprintf("nesting deeper than %d", kMaxNesting)));
    }
    return {};
  }

  // Comments in runs of adjacent lines; the first group has a blank line
  // before it when it stands apart from prev_end (unless nothing comes
  // before it in its block).
  static std::vector<CommentGroup> Group(std::vector<Comment> cs, int64_t prev_end, bool first) {
    std::vector<CommentGroup> groups;
    int64_t last_end = prev_end;
    for (Comment& c : cs) {
      if (groups.empty() || c.Pos.Line > last_end + 1) {
        CommentGroup g;
        g.BlankBefore = groups.empty() ? (!first && c.Pos.Line > prev_end + 1) : true;
        groups.push_back(std::move(g));
      }
      last_end = c.EndLine;
      groups.back().List.push_back(std::move(c));
    }
    return groups;
  }

  errors::Result<ObjectList> ParseObjectList(bool root, int64_t start_line,
                                             std::vector<Comment>* brace_comment) {
    ObjectList list;
    AssignedKeys assigned;
    int64_t prev_end = start_line;
    bool first = true;
    while (true) {
      std::vector<Comment> cs = TakeBefore();
      size_t k = 0;
      for (; k < cs.size() && prev_end > 0 && cs[k].Pos.Line == prev_end; ++k) {
        if (first) {
          brace_comment->push_back(cs[k]);
        } else {
          list.Items.back().LineComment.push_back(cs[k]);
        }
        prev_end = std::max(prev_end, cs[k].EndLine);
      }
      std::vector<CommentGroup> groups = Group(
          std::vector<Comment>(cs.begin() + static_cast<ptrdiff_t>(k), cs.end()), prev_end, first);
      const TokenKind kind = Cur().Kind;
      if (kind == TokenKind::kEOF || kind == TokenKind::kRbrace) {
        if (root != (kind == TokenKind::kEOF)) {
          return errors::Fail(Unexpected(root ? "IDENT | STRING" : "IDENT | STRING | RBRACE"));
        }
        list.Trailing = std::move(groups);
        return list;
      }
      std::vector<Comment> extra;
      auto item = ParseItem(extra);
      if (!item) return errors::Fail(item.error());
      const int64_t above_end = groups.empty() ? prev_end : groups.back().List.back().EndLine;
      item->BlankBefore = !(first && groups.empty()) && item->Pos().Line > above_end + 1;
      item->Above = std::move(groups);
      if (!extra.empty()) {
        item->Above.push_back(CommentGroup{std::move(extra), item->BlankBefore});
        item->BlankBefore = false;
      }
      if (auto st = assigned.Add(*item); !st) return errors::Fail(st.error());
      prev_end = EndLine(item->Val);
      if (Cur().Kind == TokenKind::kComma) {
        for (Comment& c : TakeBefore()) item->LineComment.push_back(std::move(c));
        prev_end = Cur().Pos.Line;
        Next();
      }
      list.Items.push_back(std::move(*item));
      first = false;
    }
  }

  errors::Result<ObjectItem> ParseItem(std::vector<Comment>& extra) {
    ObjectItem item;
    while (Cur().Kind == TokenKind::kIdent || Cur().Kind == TokenKind::kString) {
      if (!item.Keys.empty()) {
        for (Comment& c : TakeBefore()) extra.push_back(std::move(c));
      }
      item.Keys.push_back(Cur());
      Next();
    }
    if (item.Keys.empty()) return errors::Fail(Unexpected("IDENT | STRING"));
    for (Comment& c : TakeBefore()) extra.push_back(std::move(c));
    if (Cur().Kind == TokenKind::kAssign) {
      if (item.Keys.size() > 1) {
        return errors::Fail(At(Cur().Pos, "nested object expected: LBRACE got: ASSIGN"));
      }
      item.Assign = true;
      item.AssignPos = Cur().Pos;
      Next();
      for (Comment& c : TakeBefore()) extra.push_back(std::move(c));
      auto v = ParseValue();
      if (!v) return errors::Fail(v.error());
      item.Val = std::move(*v);
      return item;
    }
    if (Cur().Kind != TokenKind::kLbrace) {
      return errors::Fail(Unexpected("IDENT | STRING | ASSIGN | LBRACE"));
    }
    auto v = ParseObject();
    if (!v) return errors::Fail(v.error());
    item.Val = std::move(*v);
    return item;
  }

  // The value at the current token, whose comments are already taken.
  errors::Result<Node> ParseValue() {
    const TokenKind kind = Cur().Kind;
    if (IsLiteral(kind)) {
      Node n{LiteralType{Cur()}, {}, {}};
      Next();
      return n;
    }
    if (kind == TokenKind::kLbrack) return ParseList();
    if (kind == TokenKind::kLbrace) return ParseObject();
    return errors::Fail(Unexpected("a value"));
  }

  errors::Result<Node> ParseObject() {
    if (auto st = Enter(); !st) return errors::Fail(st.error());
    ObjectType obj;
    obj.Lbrace = Cur().Pos;
    Next();
    auto list = ParseObjectList(false, obj.Lbrace.Line, &obj.BraceComment);
    if (!list) return errors::Fail(list.error());
    obj.List = std::move(*list);
    obj.Rbrace = Cur().Pos;
    Next();
    --depth_;
    return Node{std::move(obj), {}, {}};
  }

  errors::Result<Node> ParseList() {
    if (auto st = Enter(); !st) return errors::Fail(st.error());
    ListType list;
    list.Lbrack = Cur().Pos;
    int64_t prev_end = list.Lbrack.Line;
    bool need_comma = false;
    Next();
    while (true) {
      std::vector<Comment> cs = TakeBefore();
      size_t k = 0;
      if (!list.List.empty()) {
        for (; k < cs.size() && cs[k].Pos.Line == prev_end; ++k) {
          list.List.back().Line.push_back(cs[k]);
        }
      }
      std::vector<Comment> rest(cs.begin() + static_cast<ptrdiff_t>(k), cs.end());
      if (Cur().Kind == TokenKind::kRbrack) {
        list.Trailing = std::move(rest);
        list.Rbrack = Cur().Pos;
        Next();
        --depth_;
        return Node{std::move(list), {}, {}};
      }
      if (need_comma) return errors::Fail(Unexpected("COMMA | RBRACK"));
      auto v = ParseValue();
      if (!v) return errors::Fail(v.error());
      v->Lead = std::move(rest);
      prev_end = EndLine(*v);
      need_comma = true;
      if (Cur().Kind == TokenKind::kComma) {
        for (Comment& c : TakeBefore()) v->Line.push_back(std::move(c));
        prev_end = Cur().Pos.Line;
        need_comma = false;
        Next();
      }
      list.List.push_back(std::move(*v));
    }
  }

  // The JSON form: objects of "key": value members, arrays, literals.
  errors::Result<Node> ParseJSONValue() {
    const TokenKind kind = Cur().Kind;
    if (IsLiteral(kind)) {
      Node n{LiteralType{Cur()}, {}, {}};
      Next();
      return n;
    }
    if (kind == TokenKind::kLbrace) return ParseJSONObject();
    if (kind != TokenKind::kLbrack) return errors::Fail(Unexpected("a JSON value"));
    if (auto st = Enter(); !st) return errors::Fail(st.error());
    ListType list;
    list.Lbrack = Cur().Pos;
    Next();
    while (Cur().Kind != TokenKind::kRbrack) {
      if (!list.List.empty()) {
        if (Cur().Kind != TokenKind::kComma) return errors::Fail(Unexpected("COMMA | RBRACK"));
        Next();
      }
      auto v = ParseJSONValue();
      if (!v) return errors::Fail(v.error());
      list.List.push_back(std::move(*v));
    }
    list.Rbrack = Cur().Pos;
    Next();
    --depth_;
    return Node{std::move(list), {}, {}};
  }

  errors::Result<Node> ParseJSONObject() {
    if (Cur().Kind != TokenKind::kLbrace) return errors::Fail(Unexpected("LBRACE"));
    if (auto st = Enter(); !st) return errors::Fail(st.error());
    ObjectType obj;
    obj.Lbrace = Cur().Pos;
    AssignedKeys assigned;
    Next();
    while (Cur().Kind != TokenKind::kRbrace) {
      if (!obj.List.Items.empty()) {
        if (Cur().Kind != TokenKind::kComma) return errors::Fail(Unexpected("COMMA | RBRACE"));
        Next();
      }
      if (Cur().Kind != TokenKind::kString) return errors::Fail(Unexpected("STRING"));
      ObjectItem item;
      item.Keys.push_back(Cur());
      Next();
      if (Cur().Kind != TokenKind::kAssign) return errors::Fail(Unexpected("COLON"));
      item.Assign = true;
      item.AssignPos = Cur().Pos;
      Next();
      auto v = ParseJSONValue();
      if (!v) return errors::Fail(v.error());
      item.Val = std::move(*v);
      if (auto st = assigned.Add(item); !st) return errors::Fail(st.error());
      obj.List.Items.push_back(std::move(item));
    }
    obj.Rbrace = Cur().Pos;
    Next();
    --depth_;
    return Node{std::move(obj), {}, {}};
  }

  // An object member whose value is an object of objects stands for blocks
  // with more than one key: {"section": {"ssh": {...}}} reads as
  // "section" "ssh" {...}.
  static void Flatten(std::vector<ObjectItem>& items) {
    std::vector<ObjectItem> out;
    for (ObjectItem& item : items) {
      auto* obj = std::get_if<ObjectType>(&item.Val.V);
      if (obj == nullptr) {
        out.push_back(std::move(item));
        continue;
      }
      std::vector<ObjectItem>& subs = obj->List.Items;
      const bool all_objects =
          !subs.empty() && std::all_of(subs.begin(), subs.end(), [](const ObjectItem& s) {
            return std::holds_alternative<ObjectType>(s.Val.V);
          });
      if (!all_objects) {
        Flatten(subs);
        out.push_back(std::move(item));
        continue;
      }
      std::vector<ObjectItem> flat;
      for (ObjectItem& s : subs) {
        ObjectItem n;
        n.Keys = item.Keys;
        n.Keys.insert(n.Keys.end(), s.Keys.begin(), s.Keys.end());
        n.Assign = true;
        n.AssignPos = s.AssignPos;
        n.Val = std::move(s.Val);
        flat.push_back(std::move(n));
      }
      Flatten(flat);
      for (ObjectItem& f : flat) out.push_back(std::move(f));
    }
    items = std::move(out);
  }

  std::vector<LexToken> toks_;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

errors::Result<File> Parse(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  const bool json = first != std::string_view::npos && text[first] == '{';
  auto toks = detail::Scan(text, json);
  if (!toks) return errors::Fail(toks.error());
  Parser p(std::move(*toks));
  return json ? p.ParseJSON() : p.ParseHCL();
}

}  // namespace settings
