// A read-only view of one YAML document with the byte positions of every
// node in the original text, and a small block-style writer. Together they
// let the kubeconfig updater edit a file as text: it finds entries through
// the tree, cuts or inserts whole lines, and leaves every other byte (and so
// every comment and foreign entry) exactly as the user wrote it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace kubernetes::yamltext {

struct Node {
  enum class Kind { kScalar, kMapping, kSequence, kAlias };
  Kind kind = Kind::kScalar;
  bool flow = false;   // flow collection ({...}, [...])
  bool plain = false;  // scalar written without quotes
  size_t start = 0;    // byte offset of the node's first character
  size_t end = 0;      // byte offset just past its last content character
  std::string value;   // scalar text
  struct Entry;
  std::vector<Entry> pairs;  // mapping
  std::vector<Node> items;   // sequence

  // The value of the mapping key with exactly this text, or null.
  const Node* Get(std::string_view key) const;
  // A null scalar: empty, "~", "null" (as plain text).
  bool IsNull() const;
};

// One key and its value in a mapping. A named type, not std::pair: a pair
// of Node may not be named inside Node, where Node is still incomplete.
struct Node::Entry {
  Node first;
  Node second;
};

struct Document {
  // Absent when the text holds no document or an empty one.
  std::unique_ptr<Node> root;
};

// Parses the first document of text. Fails with the parser's message and
// position on malformed YAML, and when nesting passes a fixed depth.
errors::Result<Document> Parse(std::string_view text);

// A value for the block writer.
struct Value {
  enum class Kind { kText, kBool, kMapping, kSequence };
  Kind kind = Kind::kText;
  std::string text;
  bool boolean = false;
  struct Entry;
  std::vector<Entry> pairs;
  std::vector<Value> items;

  static Value Text(std::string s);
  static Value Bool(bool b);
  static Value Map(std::vector<Entry> pairs);
  static Value Seq(std::vector<Value> items);
};

struct Value::Entry {
  std::string first;
  Value second;
};

// One sequence item "- key: ..." of a mapping in block style, with its dash
// at column indent and nested levels four columns deeper. Every line ends
// with a line break.
std::string WriteSequenceItem(const Value& mapping, size_t indent);

// A text as a YAML scalar: plain when that reads back as the same text, else
// double-quoted with escapes.
std::string Scalar(std::string_view s);

}  // namespace kubernetes::yamltext
