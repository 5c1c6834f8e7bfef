// The parse tree of a configuration text: every token keeps its text as
// written and its place, and every comment is held by exactly one node, so
// that printing the tree gives back the text (in the printer's layout) with
// nothing lost. Built by Parse, read by the decoder, changed in place by
// EditAndSave and written by Print. Plain values owned by their File.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings/pos.h"

namespace settings {

enum class TokenKind {
  kIdent,
  kNumber,
  kFloat,
  kBool,
  kString,
  kHeredoc,
  // Punctuation and the end, met only inside the reader.
  kAssign,
  kComma,
  kLbrace,
  kRbrace,
  kLbrack,
  kRbrack,
  kEOF,
};

// "IDENT", "NUMBER", "FLOAT", "BOOL", "STRING", "HEREDOC", "ASSIGN", ...
std::string_view KindName(TokenKind kind);

struct Token {
  TokenKind Kind = TokenKind::kIdent;
  // As written: a string keeps its quotes; a heredoc runs from "<<" through
  // its closing marker.
  std::string Text;
  // The unquoted text of a string, the body of a heredoc; else Text.
  std::string Value;
  SourcePos Pos;        // line 0 for tokens made by the program
  int64_t EndLine = 0;  // line of the token's last character
};

struct Comment {
  std::string Text;  // as written, from "#", "//" or "/*" on
  SourcePos Pos;
  int64_t EndLine = 0;
};

// Comments on adjacent lines. BlankBefore: a blank line stood between this
// group and what the printer writes before it.
struct CommentGroup {
  std::vector<Comment> List;
  bool BlankBefore = false;
};

struct Node;
struct ObjectItem;

struct LiteralType {
  Token Tok;
};

struct ListType {
  SourcePos Lbrack;
  SourcePos Rbrack;
  std::vector<Node> List;
  std::vector<Comment> Trailing;  // after the last entry, before "]"
};

struct ObjectList {
  std::vector<ObjectItem> Items;
  std::vector<CommentGroup> Trailing;  // after the last item
};

struct ObjectType {
  SourcePos Lbrace;
  SourcePos Rbrace;
  std::vector<Comment> BraceComment;  // behind "{" on its line
  ObjectList List;
};

struct Node {
  std::variant<LiteralType, ListType, ObjectType> V;
  // Only for list entries: comments above the entry, and behind it on its
  // line.
  std::vector<Comment> Lead;
  std::vector<Comment> Line;

  // Where the node starts: its token, "[" or "{".
  SourcePos Pos() const;
  // "literal", "list" or "object": the kind names of messages.
  std::string_view KindName() const;
};

struct ObjectItem {
  // One or more keys ("key = value", "section \"ssh\" { }").
  std::vector<Token> Keys;
  bool Assign = false;  // written with "=" (":" in the JSON form)
  SourcePos AssignPos;
  Node Val;
  // Comment groups above the item; the last one is its lead comment unless
  // BlankBefore.
  std::vector<CommentGroup> Above;
  std::vector<Comment> LineComment;  // behind the item on its last line
  bool BlankBefore = false;          // a blank line before the item itself

  // The first key's place (the value's when there is no key).
  SourcePos Pos() const;
};

struct File {
  ObjectList Root;
  SourcePos Pos;  // the start of the text
};

// A one-line debugging dump of an item or node, for messages that show one.
std::string Dump(const ObjectItem& item);
std::string Dump(const Node& node);

}  // namespace settings
