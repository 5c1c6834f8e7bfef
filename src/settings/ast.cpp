#include "settings/ast.h"

#include "text/sprintf.h"
#include "text/text.h"

namespace settings {

std::string_view KindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::kIdent:
      return "IDENT";
    case TokenKind::kNumber:
      return "NUMBER";
    case TokenKind::kFloat:
      return "FLOAT";
    case TokenKind::kBool:
      return "BOOL";
    case TokenKind::kString:
      return "STRING";
    case TokenKind::kHeredoc:
      return "HEREDOC";
    case TokenKind::kAssign:
      return "ASSIGN";
    case TokenKind::kComma:
      return "COMMA";
    case TokenKind::kLbrace:
      return "LBRACE";
    case TokenKind::kRbrace:
      return "RBRACE";
    case TokenKind::kLbrack:
      return "LBRACK";
    case TokenKind::kRbrack:
      return "RBRACK";
    case TokenKind::kEOF:
      return "EOF";
  }
  return "ILLEGAL";
}

SourcePos Node::Pos() const {
  if (const auto* l = std::get_if<LiteralType>(&V)) return l->Tok.Pos;
  if (const auto* l = std::get_if<ListType>(&V)) return l->Lbrack;
  return std::get<ObjectType>(V).Lbrace;
}

std::string_view Node::KindName() const {
  if (std::holds_alternative<LiteralType>(V)) return "literal";
  if (std::holds_alternative<ListType>(V)) return "list";
  return "object";
}

SourcePos ObjectItem::Pos() const { return Keys.empty() ? Val.Pos() : Keys.front().Pos; }

std::string Dump(const Node& node) {
  if (const auto* l = std::get_if<LiteralType>(&node.V)) {
    return text::Sprintf("literal{%s %s}", settings::KindName(l->Tok.Kind),
                         text::Quote(l->Tok.Text));
  }
  if (const auto* l = std::get_if<ListType>(&node.V)) {
    std::string out = "list{";
    for (size_t i = 0; i < l->List.size(); ++i) {
      if (i > 0) out += ", ";
      out += Dump(l->List[i]);
    }
    return out + "}";
  }
  const auto& obj = std::get<ObjectType>(node.V);
  std::string out = "object{";
  for (size_t i = 0; i < obj.List.Items.size(); ++i) {
    if (i > 0) out += ", ";
    out += Dump(obj.List.Items[i]);
  }
  return out + "}";
}

std::string Dump(const ObjectItem& item) {
  std::string keys;
  for (size_t i = 0; i < item.Keys.size(); ++i) {
    if (i > 0) keys += ' ';
    keys += item.Keys[i].Text;
  }
  return text::Sprintf("item{keys: [%s], value: %s}", keys, Dump(item.Val));
}

}  // namespace settings
