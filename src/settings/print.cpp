// The canonical layout of Print. The output is built as a list of lines
// joined with "\n", so no line break follows the last one.
#include <algorithm>
#include <string>
#include <vector>

#include "settings/parse.h"
#include "text/utf8.h"

namespace settings {
namespace {

constexpr std::string_view kIndent = "  ";

using Lines = std::vector<std::string>;

std::string Indent(int level) {
  std::string s;
  for (int i = 0; i < level; ++i) s += kIndent;
  return s;
}

size_t Width(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<size_t>(1, text::DecodeRune(s).width));
    ++n;
  }
  return n;
}

bool IsHeredoc(const Node& n) {
  const auto* l = std::get_if<LiteralType>(&n.V);
  return l != nullptr && l->Tok.Kind == TokenKind::kHeredoc;
}

bool EmptyObject(const ObjectType& o) {
  return o.List.Items.empty() && o.List.Trailing.empty() && o.BraceComment.empty();
}

// A value that prints on one line: a literal other than a heredoc, an empty
// object, or a list of such values that was written on one line (or made by
// the program) and holds no comments.
bool OneLine(const Node& n) {
  if (std::holds_alternative<LiteralType>(n.V)) return !IsHeredoc(n);
  if (const auto* o = std::get_if<ObjectType>(&n.V)) return EmptyObject(*o);
  const auto& l = std::get<ListType>(n.V);
  if (!l.Trailing.empty() || l.Lbrack.Line != l.Rbrack.Line) return false;
  return std::all_of(l.List.begin(), l.List.end(),
                     [](const Node& e) { return e.Lead.empty() && e.Line.empty() && OneLine(e); });
}

// Whether nothing may follow c on its line: a line comment runs to the end
// of the line, and a block comment over several lines ends on a line whose
// place is its own.
bool EndsLine(const Comment& c) {
  return !c.Text.starts_with("/*") || c.Text.find('\n') != std::string::npos;
}

// Puts the comments behind a value on line, up to the first one that ends
// it; the others go on lines of their own (at indent), pushed to rest, where
// reading the text again finds them too.
void AppendComments(std::string& line, const std::vector<Comment>& cs, std::string_view indent,
                    Lines& rest) {
  bool ended = false;
  for (const Comment& c : cs) {
    if (ended) {
      rest.push_back(std::string(indent) + c.Text);
      continue;
    }
    (line += ' ') += c.Text;
    ended = EndsLine(c);
  }
}

// Whether AppendComments puts some of cs on lines of their own.
bool Spills(const std::vector<Comment>& cs) {
  return cs.size() > 1 && std::any_of(cs.begin(), cs.end() - 1, EndsLine);
}

class Printer {
 public:
  Lines out;

  void ObjectList(const settings::ObjectList& list, int level) {
    bool any = false;
    auto groups = [&](const std::vector<CommentGroup>& gs) {
      for (const CommentGroup& g : gs) {
        if (any && g.BlankBefore) out.emplace_back();
        for (const Comment& c : g.List) out.push_back(Indent(level) + c.Text);
        any = true;
      }
    };
    const std::vector<ObjectItem>& items = list.Items;
    size_t i = 0;
    while (i < items.size()) {
      // A run of one-line assignments on adjacent lines shares one "=" column.
      // Comments spilled below an item are read back as lines above the
      // next one, which end the run there: they end it here too.
      size_t end = i + 1;
      if (Alignable(items[i])) {
        while (end < items.size() && Alignable(items[end]) && items[end].Above.empty() &&
               !items[end].BlankBefore && !Spills(items[end - 1].LineComment)) {
          ++end;
        }
      }
      size_t width = 0;
      for (size_t k = i; k < end; ++k) width = std::max(width, Width(items[k].Keys[0].Text));
      for (size_t k = i; k < end; ++k) {
        groups(items[k].Above);
        if (any && items[k].BlankBefore) out.emplace_back();
        Item(items[k], level, width);
        any = true;
      }
      i = end;
    }
    groups(list.Trailing);
  }

 private:
  static bool Alignable(const ObjectItem& item) {
    return item.Assign && item.Keys.size() == 1 && OneLine(item.Val);
  }

  void Item(const ObjectItem& item, int level, size_t width) {
    std::string head = Indent(level);
    for (size_t k = 0; k < item.Keys.size(); ++k) {
      if (k > 0) head += ' ';
      head += item.Keys[k].Text;
    }
    if (item.Assign && item.Keys.size() == 1) {
      head.append(width > Width(item.Keys[0].Text) ? width - Width(item.Keys[0].Text) : 0, ' ');
      head += " = ";
    } else {
      head += ' ';
    }
    Value(item.Val, level, std::move(head));
    Trail(item.Val, item.LineComment, level);
  }

  // Comments behind a value; behind a heredoc's closing marker they would
  // end the heredoc, so they go on lines of their own below it.
  void Trail(const Node& val, const std::vector<Comment>& cs, int level) {
    if (cs.empty()) return;
    if (IsHeredoc(val)) {
      for (const Comment& c : cs) out.push_back(Indent(level) + c.Text);
    } else {
      Behind(cs, Indent(level));
    }
  }

  // The comments behind the last line written, as AppendComments places
  // them.
  void Behind(const std::vector<Comment>& cs, std::string_view indent) {
    Lines rest;
    AppendComments(out.back(), cs, indent, rest);
    out.insert(out.end(), rest.begin(), rest.end());
  }

  // Writes n with its first line starting with head.
  void Value(const Node& n, int level, std::string head) {
    if (OneLine(n)) {
      out.push_back(head + Inline(n));
      return;
    }
    if (const auto* l = std::get_if<LiteralType>(&n.V)) {
      out.push_back(head + l->Tok.Text);  // a heredoc, lines and all
      return;
    }
    if (const auto* o = std::get_if<ObjectType>(&n.V)) {
      head += '{';
      out.push_back(std::move(head));
      Behind(o->BraceComment, Indent(level + 1));
      ObjectList(o->List, level + 1);
      out.push_back(Indent(level) + "}");
      return;
    }
    const auto& list = std::get<ListType>(n.V);
    out.push_back(head + "[");
    for (const Node& e : list.List) {
      for (const Comment& c : e.Lead) out.push_back(Indent(level + 1) + c.Text);
      Value(e, level + 1, Indent(level + 1));
      if (IsHeredoc(e)) {
        out.push_back(Indent(level + 1) + ",");  // a comma behind the marker would end nothing
      } else {
        out.back() += ',';
      }
      Behind(e.Line, Indent(level + 1));
    }
    for (const Comment& c : list.Trailing) out.push_back(Indent(level + 1) + c.Text);
    out.push_back(Indent(level) + "]");
  }

  static std::string Inline(const Node& n) {
    if (const auto* l = std::get_if<LiteralType>(&n.V)) return l->Tok.Text;
    if (std::holds_alternative<ObjectType>(n.V)) return "{}";
    std::string s = "[";
    const auto& list = std::get<ListType>(n.V);
    for (size_t k = 0; k < list.List.size(); ++k) {
      if (k > 0) s += ", ";
      s += Inline(list.List[k]);
    }
    return s + "]";
  }
};

}  // namespace

std::string Print(const File& file) {
  Printer p;
  p.ObjectList(file.Root, 0);
  std::string s;
  for (size_t i = 0; i < p.out.size(); ++i) {
    if (i > 0) s += '\n';
    s += p.out[i];
  }
  return s;
}

}  // namespace settings
