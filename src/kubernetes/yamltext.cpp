#include "kubernetes/yamltext.h"

#include <yaml.h>

#include <algorithm>

#include "text/sprintf.h"

namespace kubernetes::yamltext {
namespace {

// Deeper nesting than any kubeconfig needs; the parser itself recurses on
// neither side, but the tree walkers do.
constexpr size_t kMaxDepth = 256;

struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e{};
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

// libyaml counts positions in characters; the edits need bytes.
class Offsets {
 public:
  explicit Offsets(std::string_view text) {
    size_t i = 0;
    if (text.starts_with("\xEF\xBB\xBF")) i = 3;
    for (; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts_.push_back(i);
    }
    starts_.push_back(text.size());
  }
  size_t Byte(size_t index) const {
    return index < starts_.size() ? starts_[index] : starts_.back();
  }

 private:
  std::vector<size_t> starts_;
};

size_t ContentEnd(const Node& n) {
  size_t end = n.end;
  for (const auto& [k, v] : n.pairs) end = std::max({end, k.end, v.end});
  for (const auto& item : n.items) end = std::max(end, item.end);
  return end;
}

}  // namespace

const Node* Node::Get(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (const auto& [k, v] : pairs) {
    if (k.kind == Kind::kScalar && k.value == key) return &v;
  }
  return nullptr;
}

bool Node::IsNull() const {
  return kind == Kind::kScalar && plain &&
         (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL");
}

errors::Result<Document> Parse(std::string_view text) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  Offsets offsets(text);
  Document doc;
  // Open collections; a finished node is attached to its parent on the top.
  std::vector<Node> stack;
  std::vector<bool> awaitingValue;  // per open mapping: a key is waiting
  bool inDocument = false;
  bool done = false;
  while (!done) {
    Event ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) {
      return errors::Fail(errors::New(
          text::Sprintf("yaml: line %d: %s", static_cast<int>(parser.p.problem_mark.line) + 1,
                        parser.p.problem != nullptr ? parser.p.problem : "malformed text")));
    }
    ev.live = true;
    Node node;
    bool finished = false;
    switch (ev.e.type) {
      case YAML_DOCUMENT_START_EVENT:
        inDocument = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_SCALAR_EVENT: {
        node.kind = Node::Kind::kScalar;
        const auto& s = ev.e.data.scalar;
        node.value.assign(reinterpret_cast<const char*>(s.value), s.length);
        node.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        node.start = offsets.Byte(ev.e.start_mark.index);
        node.end = offsets.Byte(ev.e.end_mark.index);
        finished = true;
        break;
      }
      case YAML_ALIAS_EVENT:
        node.kind = Node::Kind::kAlias;
        node.start = offsets.Byte(ev.e.start_mark.index);
        node.end = offsets.Byte(ev.e.end_mark.index);
        finished = true;
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack.size() >= kMaxDepth) {
          return errors::Fail(errors::New("yaml: nesting is too deep"));
        }
        Node open;
        const bool seq = ev.e.type == YAML_SEQUENCE_START_EVENT;
        open.kind = seq ? Node::Kind::kSequence : Node::Kind::kMapping;
        open.flow = seq ? ev.e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : ev.e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        open.start = offsets.Byte(ev.e.start_mark.index);
        open.end = open.start;
        stack.push_back(std::move(open));
        awaitingValue.push_back(false);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        node = std::move(stack.back());
        stack.pop_back();
        awaitingValue.pop_back();
        // A block collection's end event sits at the next token, which may
        // be lines further on; its content ends with its last child.
        node.end = node.flow ? offsets.Byte(ev.e.end_mark.index) : ContentEnd(node);
        finished = true;
        break;
      }
      default:
        break;
    }
    if (!finished) continue;
    if (stack.empty()) {
      if (inDocument && !doc.root) doc.root = std::make_unique<Node>(std::move(node));
      continue;
    }
    Node& parent = stack.back();
    if (parent.kind == Node::Kind::kSequence) {
      parent.items.push_back(std::move(node));
    } else if (!awaitingValue.back()) {
      parent.pairs.push_back(Node::Entry{std::move(node), Node{}});
      awaitingValue.back() = true;
    } else {
      parent.pairs.back().second = std::move(node);
      awaitingValue.back() = false;
    }
  }
  if (doc.root && doc.root->IsNull()) doc.root.reset();
  return doc;
}

Value Value::Text(std::string s) {
  Value v;
  v.text = std::move(s);
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}
Value Value::Map(std::vector<Value::Entry> pairs) {
  Value v;
  v.kind = Kind::kMapping;
  v.pairs = std::move(pairs);
  return v;
}
Value Value::Seq(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kSequence;
  v.items = std::move(items);
  return v;
}

namespace {

bool PlainSafe(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kReserved[] = {"true", "false", "yes", "no", "on",
                                                   "off",  "null",  "y",   "n",  "~"};
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (auto r : kReserved) {
    if (lower == r) return false;
  }
  // Anything that could read as a number, or begins with an indicator.
  const char first = s.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '/')) {
    return false;
  }
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '/' || c == '-' || c == '@' || c == '+' ||
                    c == '=';
    if (!ok) return false;
  }
  return true;
}

void WriteMapping(const Value& m, size_t indent, bool continueLine, std::string& out);

void WriteValueAfterKey(const Value& v, size_t indent, std::string& out) {
  switch (v.kind) {
    case Value::Kind::kText:
      out += ' ';
      out += Scalar(v.text);
      out += '\n';
      return;
    case Value::Kind::kBool:
      out += v.boolean ? " true\n" : " false\n";
      return;
    case Value::Kind::kMapping:
      if (v.pairs.empty()) {
        out += " {}\n";
        return;
      }
      out += '\n';
      WriteMapping(v, indent + 4, false, out);
      return;
    case Value::Kind::kSequence:
      if (v.items.empty()) {
        out += " []\n";
        return;
      }
      out += '\n';
      for (const auto& item : v.items) {
        if (item.kind == Value::Kind::kMapping && !item.pairs.empty()) {
          out += WriteSequenceItem(item, indent + 4);
        } else {
          out.append(indent + 4, ' ');
          out += '-';
          WriteValueAfterKey(item, indent + 4, out);
        }
      }
      return;
  }
}

void WriteMapping(const Value& m, size_t indent, bool continueLine, std::string& out) {
  bool first = true;
  for (const auto& [key, value] : m.pairs) {
    if (!(first && continueLine)) out.append(indent, ' ');
    first = false;
    out += Scalar(key);
    out += ':';
    WriteValueAfterKey(value, indent, out);
  }
}

}  // namespace

std::string Scalar(std::string_view s) {
  if (PlainSafe(s)) return std::string(s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += text::Sprintf("\\x%02x", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string WriteSequenceItem(const Value& mapping, size_t indent) {
  std::string out(indent, ' ');
  out += "- ";
  WriteMapping(mapping, indent + 2, true, out);
  return out;
}

}  // namespace kubernetes::yamltext
