// The configuration file formats: each read into a nested JSON object and
// written back from one. JSON with nlohmann, YAML with libyaml, TOML with
// toml++, INI read with inih, HCL and tfvars with the settings library;
// the INI writer, properties and dotenv are our own.
#include <ini.h>
#include <toml++/toml.h>
#include <yaml.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "gateway/gwd/config.h"
#include "settings/numbers.h"
#include "settings/parse.h"
#include "text/text.h"

namespace gateway::gwd {
namespace {

using json = nlohmann::json;

// Turns configuration text into a JSON object and back, with one decode and one encode path per
// format. DecodeConfig and EncodeConfig at the end pick the path by extension, and everything in
// the anonymous namespace serves them. Parse failures, whether a library throws or returns them,
// come back through errors::Result. YAML, TOML and HCL are walked recursively, while INI,
// properties and dotenv are line forms whose writers flatten nested objects with Leaves and
// LineValue. No state outlives a call: the YAML structs own their library's resources for the
// length of one.
errors::Error Unsupported(std::string_view ext) {
  return errors::Errorf("Unsupported Config Type %q", ext);
}

// Text that is empty or all blanks must return early, because substr with a start of npos would
// throw.
std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Leaves of a nested object as dotted keys, in key order.
void Leaves(const json& v, const std::string& prefix,
            std::vector<std::pair<std::string, json>>& out) {
  // A list counts as a leaf, and so does an empty object below the root, so that its key is not
  // lost: {"a":{"b":1,"c":{}}} gives a.b with 1 and a.c with {}. An empty root gives nothing.
  if (v.is_object() && (!v.empty() || prefix.empty())) {
    for (const auto& [k, sub] : v.items()) Leaves(sub, prefix.empty() ? k : prefix + "." + k, out);
    return;
  }
  out.emplace_back(prefix, v);
}

// A value on one line: text as it is (JSON-quoted when it would not read
// back as the same text), everything else as JSON.
std::string LineValue(const json& v) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // A line break would split the entry and outer blanks would be trimmed off on reading, so both
    // force the quoted form: "a b" stays bare, " a" gets quotes.
    if (s.find_first_of("\n\r") != std::string::npos || Trim(s) != s) return v.dump();
    return s;
  }
  return v.dump();
}

// A value in its default text form ("%v"): lists as "[a b]", objects as
// "map[k:v ...]" with their keys in order, null as "<nil>". The INI and
// dotenv forms have no lists or nested values of their own.
std::string TextForm(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get_ref<const std::string&>();
    // Reached only for a null inside a list or object. FlatValue passes a bare null through, and
    // LineValue then writes it as null.
    case json::value_t::null:
      return "<nil>";
    case json::value_t::number_float:
      return text::FormatFloat(v.get<double>(), 'g', -1);
    case json::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) out += (out.size() > 1 ? " " : "") + TextForm(e);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      // The opening "map[" is 4 characters, so a longer out means an entry is already there and a
      // blank is due.
      for (const auto& [k, e] : v.items())
        out += (out.size() > 4 ? " " : "") + k + ":" + TextForm(e);
      return out + "]";
    }
    default:
      return v.dump();  // booleans and integers
  }
}

// A value of the INI and dotenv forms: a list or object in its text form,
// which from there on is written as any text is.
json FlatValue(const json& v) { return v.is_array() || v.is_object() ? json(TextForm(v)) : v; }

// ---- YAML ----

struct YamlParser {
  yaml_parser_t p{};
  yaml_event_t ev{};
  // True while ev holds an event that must be deleted, so that each event is released once, by the
  // following Next or by the destructor.
  bool have = false;
  YamlParser() { yaml_parser_initialize(&p); }
  ~YamlParser() {
    if (have) yaml_event_delete(&ev);
    yaml_parser_delete(&p);
  }
  // Releases the current event before parsing another, so anything needed from ev must be copied
  // before the call. have is cleared first because a failed parse leaves no event to delete.
  errors::Status Next() {
    if (have) yaml_event_delete(&ev);
    have = false;
    if (!yaml_parser_parse(&p, &ev)) {
      return errors::Fail(errors::Errorf("yaml: line %d: %s",
                                         static_cast<int>(p.problem_mark.line) + 1,
                                         p.problem ? p.problem : "parse error"));
    }
    have = true;
    return {};
  }
};

// Gives an unquoted scalar its kind, trying null, booleans, integers and floats in turn and
// keeping the rest as text, so yes and no stay strings. YamlEmitter::Value asks this same function
// which strings need quotes, so a form added here is quoted on writing too.
json PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (auto i = settings::ParseInt(s, 0)) return *i;
  // Only digits, signs, points and exponent letters, with at least one digit, are offered to
  // ParseFloat. Words such as inf and nan therefore stay text.
  if (s.find_first_of("0123456789") != std::string::npos &&
      s.find_first_not_of("+-.0123456789eE") == std::string::npos) {
    if (auto f = settings::ParseFloat(s)) return *f;
  }
  return s;
}

// The root node has depth 0 and a node at depth 100 is still read; one at 101 is refused. This
// bounds the recursion of YamlNode, and so its stack use, on deeply nested input.
constexpr int kMaxYamlDepth = 100;

// On entry y.ev must be the first event of the node, and on success it is left at the node's last
// one, a scalar or an end event. The caller therefore calls Next before each node, and a nested
// list or mapping consumes its own end event without ending the outer loop.
errors::Result<json> YamlNode(YamlParser& y, int depth) {
  if (depth > kMaxYamlDepth) return errors::Fail(errors::New("yaml: exceeded max depth"));
  switch (y.ev.type) {
    case YAML_SCALAR_EVENT: {
      std::string s(reinterpret_cast<const char*>(y.ev.data.scalar.value), y.ev.data.scalar.length);
      // Quoted and block scalars are text whatever they look like: "80" in quotes stays a string,
      // while a bare 80 becomes a number.
      if (y.ev.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return json(s);
      return PlainScalar(s);
    }
    case YAML_SEQUENCE_START_EVENT: {
      json arr = json::array();
      while (true) {
        if (auto s = y.Next(); !s) return errors::Fail(s.error());
        if (y.ev.type == YAML_SEQUENCE_END_EVENT) return arr;
        auto item = YamlNode(y, depth + 1);
        if (!item) return item;
        arr.push_back(std::move(*item));
      }
    }
    case YAML_MAPPING_START_EVENT: {
      json obj = json::object();
      while (true) {
        if (auto s = y.Next(); !s) return errors::Fail(s.error());
        if (y.ev.type == YAML_MAPPING_END_EVENT) return obj;
        auto key = YamlNode(y, depth + 1);
        if (!key) return key;
        if (auto s = y.Next(); !s) return errors::Fail(s.error());
        auto val = YamlNode(y, depth + 1);
        if (!val) return val;
        // JSON keys are strings, so other keys use their JSON text: a bare 1 becomes "1" and true
        // becomes "true". A repeated key keeps its last value.
        obj[key->is_string() ? key->get<std::string>() : key->dump()] = std::move(*val);
      }
    }
    case YAML_ALIAS_EVENT:
      return errors::Fail(errors::New("yaml: aliases are not supported"));
    default:
      return errors::Fail(errors::New("yaml: unexpected event"));
  }
}

// Accepts a single mapping. Empty text, or documents that hold only null, give an empty object.
errors::Result<json> DecodeYAML(std::string_view text) {
  YamlParser y;
  // libyaml keeps this pointer and does not copy the text, so text must stay alive until the last
  // call to Next.
  yaml_parser_set_input_string(&y.p, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  json doc = json::object();
  bool seen = false;
  while (true) {
    if (auto s = y.Next(); !s) return errors::Fail(s.error());
    const yaml_event_type_t t = y.ev.type;
    if (t == YAML_STREAM_END_EVENT) break;
    if (t == YAML_STREAM_START_EVENT || t == YAML_DOCUMENT_START_EVENT ||
        t == YAML_DOCUMENT_END_EVENT) {
      continue;
    }
    // Tested before the node is read, so once a mapping has been accepted any further document is
    // refused, even a null one.
    if (seen) return errors::Fail(errors::New("yaml: more than one document"));
    auto node = YamlNode(y, 0);
    if (!node) return node;
    // A null document leaves seen false, so a mapping may still follow it.
    if (node->is_null()) continue;
    if (!node->is_object()) return errors::Fail(errors::New("yaml: the document is not a mapping"));
    doc = std::move(*node);
    seen = true;
  }
  return doc;
}

// Collects libyaml's output in out. The constructor registers this object's address as the write
// target, so an emitter must not be copied or moved once it is built.
struct YamlEmitter {
  yaml_emitter_t e{};
  std::string out;
  YamlEmitter() {
    yaml_emitter_initialize(&e);
    yaml_emitter_set_output(&e, &Write, this);
    yaml_emitter_set_unicode(&e, 1);
    // A negative width means no limit, which keeps long text from being folded over several lines.
    yaml_emitter_set_width(&e, -1);
  }
  ~YamlEmitter() { yaml_emitter_delete(&e); }
  // libyaml calls this whenever its buffer is flushed; 1 reports success, and 0 would make the
  // emit call fail.
  static int Write(void* self, unsigned char* buf, size_t n) {
    static_cast<YamlEmitter*>(self)->out.append(reinterpret_cast<char*>(buf), n);
    return 1;
  }
  // libyaml takes over the event whether or not the call succeeds, so callers never delete ev and
  // may initialise the same variable again.
  bool Emit(yaml_event_t& ev) { return yaml_emitter_emit(&e, &ev) != 0; }
  // The two 1 arguments let the scalar go without a tag in both plain and quoted style. Without
  // quoted, libyaml picks the style itself and falls back to quotes where the plain form would not
  // be valid.
  bool Scalar(const std::string& s, bool quoted) {
    yaml_event_t ev;
    yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                 reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data())),
                                 static_cast<int>(s.size()), 1, 1,
                                 quoted ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE);
    return Emit(ev);
  }
  // Emits one node and, for lists and objects, everything below it. It stops at the first failure,
  // with the reason left in e.problem for EncodeYAML.
  bool Value(const json& v) {
    yaml_event_t ev;
    if (v.is_object()) {
      yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
      if (!Emit(ev)) return false;
      for (const auto& [k, sub] : v.items()) {
        // A mapping in the event stream is just alternating keys and values, so each key must be
        // followed at once by exactly one node.
        if (!Scalar(k, false) || !Value(sub)) return false;
      }
      yaml_mapping_end_event_initialize(&ev);
      return Emit(ev);
    }
    if (v.is_array()) {
      yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
      if (!Emit(ev)) return false;
      for (const json& sub : v) {
        if (!Value(sub)) return false;
      }
      yaml_sequence_end_event_initialize(&ev);
      return Emit(ev);
    }
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      // Text that a reader would take for another kind is quoted.
      return Scalar(s, !PlainScalar(s).is_string());
    }
    return Scalar(v.is_null() ? "null" : v.dump(), false);
  }
};

// libyaml demands this order: stream start, document start, one root node, document end, stream
// end. Once ok is false nothing more is emitted, so the reported problem is the one that stopped
// the output.
errors::Result<std::string> EncodeYAML(const json& v) {
  YamlEmitter y;
  yaml_event_t ev;
  yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
  bool ok = y.Emit(ev);
  // The final 1 makes the document start implicit, so no "---" line is asked for.
  yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
  ok = ok && y.Emit(ev) && y.Value(v);
  yaml_document_end_event_initialize(&ev, 1);
  ok = ok && y.Emit(ev);
  // Ending the stream flushes what libyaml still buffers, so out is to be read only after this
  // event.
  yaml_stream_end_event_initialize(&ev);
  ok = ok && y.Emit(ev);
  if (!ok)
    return errors::Fail(errors::Errorf("yaml: %s", y.e.problem ? y.e.problem : "emit error"));
  return y.out;
}

// ---- TOML ----

json FromToml(const toml::node& n) {
  // Each as_ call returns null when the node is of another kind, so the first match decides and
  // the text form further down is left for dates and times.
  if (const auto* t = n.as_table()) {
    json obj = json::object();
    for (const auto& [k, sub] : *t) obj[std::string(k.str())] = FromToml(sub);
    return obj;
  }
  if (const auto* a = n.as_array()) {
    json arr = json::array();
    for (const toml::node& sub : *a) arr.push_back(FromToml(sub));
    return arr;
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  std::ostringstream os;  // dates and times keep their text
  n.visit([&os](const auto& x) { os << x; });
  return os.str();
}

// Declared ahead because TomlValue and ToToml call each other for nested lists.
void ToToml(const json& v, toml::array& arr);

// toml::node is abstract, so the concrete node is returned by pointer, and the callers move its
// content into their table or array.
std::unique_ptr<toml::node> TomlValue(const json& v) {
  if (v.is_object()) {
    auto t = std::make_unique<toml::table>();
    for (const auto& [k, sub] : v.items()) {
      if (sub.is_null()) continue;  // TOML has no null
      auto n = TomlValue(sub);
      t->insert_or_assign(k, std::move(*n));
    }
    return t;
  }
  if (v.is_array()) {
    auto a = std::make_unique<toml::array>();
    ToToml(v, *a);
    return a;
  }
  if (v.is_boolean()) return std::make_unique<toml::value<bool>>(v.get<bool>());
  // Must come before is_number, which is also true for integers and would turn 3 into 3.0.
  if (v.is_number_integer()) return std::make_unique<toml::value<int64_t>>(v.get<int64_t>());
  if (v.is_number()) return std::make_unique<toml::value<double>>(v.get<double>());
  if (v.is_string()) return std::make_unique<toml::value<std::string>>(v.get<std::string>());
  // Both containers skip nulls before calling, so this serves as a fallback that keeps the
  // returned pointer non-null.
  return std::make_unique<toml::value<std::string>>("");
}

void ToToml(const json& v, toml::array& arr) {
  for (const json& sub : v) {
    // Dropping a null moves the later elements up: [1,null,2] is written as [1, 2].
    if (sub.is_null()) continue;
    auto n = TomlValue(sub);
    arr.push_back(std::move(*n));
  }
}

errors::Result<json> DecodeTOML(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    return FromToml(t);
  } catch (const toml::parse_error& e) {
    // toml++ counts lines from 1, so unlike the YAML mark this needs no adjustment.
    return errors::Fail(errors::Errorf("toml: line %d: %s", static_cast<int>(e.source().begin.line),
                                       std::string(e.description())));
  }
}

// v must be an object: as_table returns null for any other node, and the result is dereferenced.
errors::Result<std::string> EncodeTOML(const json& v) {
  auto t = TomlValue(v);
  std::ostringstream os;
  os << *t->as_table() << "\n";
  return os.str();
}

// ---- INI ----

int IniEntry(void* user, const char* section, const char* name, const char* value) {
  auto* doc = static_cast<json*>(user);
  // Under [server], the entry port = 80 becomes the key server.port. The value is stored as the
  // string "80", since INI carries no types.
  const std::string key = section != nullptr && *section != '\0' ? std::string(section) + "." + name
                                                                 : std::string(name);
  detail::PutPath(*doc, key, std::string(value != nullptr ? value : ""));
  // Nonzero tells inih the entry was accepted; zero would be reported as an error on its line.
  return 1;
}

errors::Result<json> DecodeINI(std::string_view text) {
  json doc = json::object();
  // ini_parse_string needs a terminating null, which a string_view does not promise.
  const std::string s(text);
  const int rc = ini_parse_string(s.c_str(), IniEntry, &doc);
  // inih returns the line number of the first error when positive, and a negative code when it
  // could not allocate memory.
  if (rc > 0) return errors::Fail(errors::Errorf("ini: syntax error on line %d", rc));
  if (rc < 0) return errors::Fail(errors::New("ini: out of memory"));
  return doc;
}

std::string EncodeINI(const json& v) {
  std::string out;
  // Plain keys first, in the unnamed section; then one section per object.
  for (const auto& [k, sub] : v.items()) {
    if (!sub.is_object()) out += k + " = " + LineValue(FlatValue(sub)) + "\n";
  }
  for (const auto& [k, sub] : v.items()) {
    if (!sub.is_object()) continue;
    out += (out.empty() ? "" : "\n") + std::string("[") + k + "]\n";
    std::vector<std::pair<std::string, json>> leaves;
    // The empty prefix leaves the section name out of the keys: {"a":{"b":{"c":1}}} gives [a] and
    // then b.c = 1, which IniEntry joins again as a.b.c. An empty object leaves just its header.
    Leaves(sub, "", leaves);
    for (const auto& [lk, lv] : leaves) out += lk + " = " + LineValue(FlatValue(lv)) + "\n";
  }
  return out;
}

// ---- properties and dotenv ----

errors::Result<json> DecodeProperties(std::string_view text) {
  json doc = json::object();
  // Gathers the parts of an entry continued with backslashes until its last line arrives.
  std::string logical;
  std::istringstream in{std::string(text)};
  std::string line;
  auto flush = [&doc](const std::string& l) {
    const std::string t = Trim(l);
    if (t.empty() || t[0] == '#' || t[0] == '!') return;
    // The key ends at the first separator or blank. With none, substr takes the whole line as the
    // key and the value stays empty.
    const size_t sep = t.find_first_of("=: \t");
    std::string key = t.substr(0, sep);
    std::string value;
    if (sep != std::string::npos) {
      size_t at = t.find_first_not_of(" \t", sep);
      // At most one = or : is skipped after the blanks, so "a : b" and "a b" both give b, while
      // "a==b" gives "=b".
      if (at != std::string::npos && (t[at] == '=' || t[at] == ':')) ++at;
      value = Trim(t.substr(std::min(at, t.size())));
    }
    detail::PutPath(doc, key, value);
  };
  while (std::getline(in, line)) {
    // Removed first, since otherwise a backslash before a CRLF line end would not be seen as a
    // continuation.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      // The first part keeps its blanks and later ones lose their indentation: "a = x, \" followed
      // by "  y" joins to "a = x, y".
      logical += Trim(line).empty() ? "" : (logical.empty() ? line : Trim(line));
      continue;
    }
    logical += logical.empty() ? line : Trim(line);
    flush(logical);
    logical.clear();
  }
  // The text ended on a continued line, so what was gathered still has to be stored.
  if (!logical.empty()) flush(logical);
  return doc;
}

// Unlike the INI and dotenv writers this one skips FlatValue, so lists keep their JSON form:
// {"a":{"b":[1,2]}} gives a.b = [1,2].
std::string EncodeProperties(const json& v) {
  std::vector<std::pair<std::string, json>> leaves;
  Leaves(v, "", leaves);
  std::string out;
  for (const auto& [k, lv] : leaves) out += k + " = " + LineValue(lv) + "\n";
  return out;
}

errors::Result<json> DecodeDotenv(std::string_view text) {
  json doc = json::object();
  std::istringstream in{std::string(text)};
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0) t = Trim(t.substr(7));
    const size_t eq = t.find('=');
    // The line needs an = with a key before it. n counts blank and comment lines too, so it
    // matches the line in the text.
    if (eq == std::string::npos || eq == 0) {
      return errors::Fail(errors::Errorf("dotenv: line %d: expected KEY=VALUE", n));
    }
    std::string key = Trim(t.substr(0, eq));
    std::string value = Trim(t.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      try {
        // JSON parsing resolves escapes such as \n inside double quotes.
        value = json::parse(value).get<std::string>();
      } catch (const json::exception&) {
        // Not valid JSON, as with "C:\dir", where \d is no escape: the text between the quotes is
        // taken as it stands.
        value = value.substr(1, value.size() - 2);
      }
    } else if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    } else if (const size_t hash = value.find(" #"); hash != std::string::npos) {
      // In an unquoted value a # starts a comment only after a blank, so a#b is kept whole.
      value = Trim(value.substr(0, hash));
    }
    // Stored directly in the top-level object, so a dotted key stays one key and a repeated key
    // keeps its last value.
    doc[key] = value;
  }
  return doc;
}

std::string EncodeDotenv(const json& v) {
  std::vector<std::pair<std::string, json>> leaves;
  Leaves(v, "", leaves);
  std::string out;
  for (const auto& [k, leaf] : leaves) {
    const json lv = FlatValue(leaf);
    std::string value = LineValue(lv);
    if (lv.is_string() && value.find_first_of(" \t#\"'") != std::string::npos && value[0] != '"') {
      // The list ["a","b"] has become [a b] by now, and its blank leads here, giving K="[a b]".
      // DecodeDotenv reads such a value back as JSON.
      value = lv.dump();
    }
    out += k + "=" + value + "\n";
  }
  return out;
}

// ---- HCL ----

errors::Result<json> FromHCLNode(const settings::Node& n);

errors::Result<json> FromHCLList(const settings::ObjectList& list) {
  json obj = json::object();
  for (const settings::ObjectItem& item : list.Items) {
    auto v = FromHCLNode(item.Val);
    if (!v) return v;
    // "a "b" { }" nests b inside a; a repeated block merges.
    json* at = &obj;
    for (size_t i = 0; i + 1 < item.Keys.size(); ++i) {
      // Indexing creates a missing label as null, and a null or plain value found on the way is
      // replaced by an object so that the next label can nest in it.
      json& next = (*at)[item.Keys[i].Value];
      if (!next.is_object()) next = json::object();
      at = &next;
    }
    const std::string& last = item.Keys.empty() ? std::string() : item.Keys.back().Value;
    json& slot = (*at)[last];
    // a { x = 1 } followed by a { y = 2 } gives one a with x and y. The merge goes one level deep:
    // a key present in both takes the later value whole.
    if (slot.is_object() && v->is_object()) {
      slot.update(*v);
    } else {
      slot = std::move(*v);
    }
  }
  return obj;
}

errors::Result<json> FromHCLNode(const settings::Node& n) {
  if (const auto* lit = std::get_if<settings::LiteralType>(&n.V)) {
    const settings::Token& t = lit->Tok;
    switch (t.Kind) {
      case settings::TokenKind::kNumber: {
        auto i = settings::ParseInt(t.Text, 0);
        if (!i) return errors::Fail(i.error());
        return json(*i);
      }
      case settings::TokenKind::kFloat: {
        auto f = settings::ParseFloat(t.Text);
        if (!f) return errors::Fail(f.error());
        return json(*f);
      }
      case settings::TokenKind::kBool:
        return json(t.Text == "true");
      default:
        // Other literals use the token's Value, where numbers and booleans are read from its Text.
        return json(t.Value);
    }
  }
  if (const auto* list = std::get_if<settings::ListType>(&n.V)) {
    json arr = json::array();
    for (const settings::Node& sub : list->List) {
      auto v = FromHCLNode(sub);
      if (!v) return v;
      arr.push_back(std::move(*v));
    }
    return arr;
  }
  // Whatever is neither a literal nor a list is taken to be an object; std::get throws on another
  // alternative, so a new node kind needs its own branch above.
  return FromHCLList(std::get<settings::ObjectType>(n.V).List);
}

errors::Result<json> DecodeHCL(std::string_view text) {
  auto file = settings::Parse(text);
  if (!file) return errors::Fail(file.error());
  return FromHCLList(file->Root);
}

// Decides whether HCLBody may write a key bare. The casts matter because isalpha and isalnum are
// undefined for negative char values.
bool IsIdent(const std::string& k) {
  if (k.empty() || !(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
  for (char ch : k) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.')) {
      return false;
    }
  }
  return true;
}

void HCLValue(const json& v, std::string& out, int depth);

// Writes the entries of an object without surrounding braces, so it serves both the file's top
// level and the inside of a block. Nested objects become blocks, k { }, with no equals sign, and
// depth counts two blanks per level.
void HCLBody(const json& obj, std::string& out, int depth) {
  for (const auto& [k, sub] : obj.items()) {
    if (sub.is_null()) continue;  // HCL has no null
    out += std::string(depth * 2, ' ') + (IsIdent(k) ? k : json(k).dump());
    if (sub.is_object()) {
      out += " {\n";
      HCLBody(sub, out, depth + 1);
      out += std::string(depth * 2, ' ') + "}\n";
    } else {
      out += " = ";
      HCLValue(sub, out, depth);
      out += "\n";
    }
  }
}

void HCLValue(const json& v, std::string& out, int depth) {
  if (v.is_object()) {
    out += "{\n";
    HCLBody(v, out, depth + 1);
    out += std::string(depth * 2, ' ') + "}";
  } else if (v.is_array()) {
    out += "[";
    bool first = true;
    for (const json& sub : v) {
      if (sub.is_null()) continue;
      // A flag and not an index decides on the comma, so a skipped null at the front leaves no
      // stray one: [null,1,2] gives [1, 2].
      out += first ? "" : ", ";
      first = false;
      HCLValue(sub, out, depth);
    }
    out += "]";
  } else {
    out += v.dump();  // JSON's strings, numbers and booleans read the same in HCL
  }
}

errors::Result<std::string> EncodeHCL(const json& v) {
  std::string text;
  HCLBody(v, text, 0);
  // The library's printer gives the canonical layout and proves the text
  // reads back.
  auto file = settings::Parse(text);
  // Text that HCLBody produced but the parser refuses is returned as an error and never as output.
  if (!file) return errors::Fail(file.error());
  return settings::Print(*file) + "\n";
}

}  // namespace

// ext is compared exactly, in lower case and without a leading dot; anything else is an
// unsupported type.
errors::Result<json> DecodeConfig(std::string_view ext, std::string_view text) {
  if (ext == "json") {
    try {
      json doc = json::parse(text);
      // JSON allows a list or a bare value at the top, but callers are promised an object.
      if (!doc.is_object()) return errors::Fail(errors::New("json: the document is not an object"));
      return doc;
    } catch (const json::exception& e) {
      return errors::Fail(errors::New(e.what()));
    }
  }
  if (ext == "yaml" || ext == "yml") return DecodeYAML(text);
  if (ext == "toml") return DecodeTOML(text);
  if (ext == "ini") return DecodeINI(text);
  if (ext == "properties" || ext == "props" || ext == "prop") return DecodeProperties(text);
  if (ext == "dotenv" || ext == "env") return DecodeDotenv(text);
  if (ext == "hcl" || ext == "tfvars") return DecodeHCL(text);
  return errors::Fail(Unsupported(ext));
}

// Accepts the same extensions as DecodeConfig, so a name added to one belongs in the other as
// well.
errors::Result<std::string> EncodeConfig(std::string_view ext, const json& settings) {
  if (ext == "json") return settings.dump(2) + "\n";
  if (ext == "yaml" || ext == "yml") return EncodeYAML(settings);
  if (ext == "toml") return EncodeTOML(settings);
  if (ext == "ini") return EncodeINI(settings);
  if (ext == "properties" || ext == "props" || ext == "prop") return EncodeProperties(settings);
  if (ext == "dotenv" || ext == "env") return EncodeDotenv(settings);
  if (ext == "hcl" || ext == "tfvars") return EncodeHCL(settings);
  return errors::Fail(Unsupported(ext));
}

}  // namespace gateway::gwd
