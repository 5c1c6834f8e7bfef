#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "jsonw/escape.h"
#include "jsonw/jsonw.h"
#include "text/text.h"

namespace jsonw {

const errors::Error& ErrUnsupportedValue() {
  static const errors::Error e = errors::New("unsupported JSON value");
  return e;
}

const errors::Error& ErrInvalidRaw() {
  static const errors::Error e = errors::New("invalid raw JSON");
  return e;
}

namespace {

// Misuse of the Writer is a bug in the calling code; carrying on would
// produce a broken document, so stop where the fault is visible.
[[noreturn]] void WriterMisuse(const char* what) {
  std::fprintf(stderr, "jsonw: Writer misuse: %s\n", what);
  std::abort();
}

template <class Int>
void AppendInt(std::string& out, Int n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Writer::Writer(Options opts) : opts_(std::move(opts)) {}

void Writer::NewLine(size_t depth) {
  if (!opts_.indented) return;
  out_ += '\n';
  out_ += opts_.prefix;
  for (size_t i = 0; i < depth; ++i) out_ += opts_.indent;
}

void Writer::BeforeValue() {
  if (stack_.empty()) {
    if (root_done_) WriterMisuse("a second top-level value");
    return;
  }
  Frame& f = stack_.back();
  if (f.object) {
    if (!key_pending_) WriterMisuse("a value in an object without a Key");
    key_pending_ = false;  // Key wrote the separator and indentation
    return;
  }
  if (f.count++ > 0) out_ += ',';
  NewLine(stack_.size());
}

void Writer::AfterValue() {
  if (stack_.empty()) root_done_ = true;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

Writer& Writer::Close(bool object) {
  if (stack_.empty() || stack_.back().object != object) {
    WriterMisuse(object ? "EndObject without a matching BeginObject"
                        : "EndArray without a matching BeginArray");
  }
  if (key_pending_) WriterMisuse("EndObject after a Key without its value");
  const Frame f = stack_.back();
  stack_.pop_back();
  if (f.count > 0) NewLine(stack_.size());
  out_ += object ? '}' : ']';
  AfterValue();
  return *this;
}

Writer& Writer::EndObject() { return Close(true); }

Writer& Writer::EndArray() { return Close(false); }

Writer& Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object) WriterMisuse("Key outside an object");
  if (key_pending_) WriterMisuse("Key after a Key without its value");
  if (stack_.back().count++ > 0) out_ += ',';
  NewLine(stack_.size());
  AppendString(out_, key, opts_.escape_html);
  out_ += opts_.indented ? ": " : ":";
  key_pending_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, opts_.escape_html);
  AfterValue();
  return *this;
}

Writer& Writer::Int(int64_t n) {
  BeforeValue();
  AppendInt(out_, n);
  AfterValue();
  return *this;
}

Writer& Writer::Uint(uint64_t n) {
  BeforeValue();
  AppendInt(out_, n);
  AfterValue();
  return *this;
}

Writer& Writer::Double(double v) {
  if (!std::isfinite(v)) {
    return Invalid(errors::Errorf("%w: %s", ErrUnsupportedValue(), text::FormatFloat(v, 'g', -1)));
  }
  BeforeValue();
  AppendDouble(out_, v);
  AfterValue();
  return *this;
}

Writer& Writer::Float(float v) {
  if (!std::isfinite(v)) return Double(v);
  BeforeValue();
  AppendFloat(out_, v);
  AfterValue();
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  AfterValue();
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  AfterValue();
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  json = TrimSpace(json);
  if (!nlohmann::json::accept(json)) return Invalid(ErrInvalidRaw());
  BeforeValue();
  AppendRaw(json);
  AfterValue();
  return *this;
}

// json is one valid JSON value (checked by the caller), so strings are
// well formed and brackets balance.
void Writer::AppendRaw(std::string_view json) {
  const bool html = opts_.escape_html;
  size_t depth = stack_.size();
  auto next_token = [&](size_t i) {
    while (i < json.size() &&
           (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) {
      ++i;
    }
    return i;
  };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        size_t run = i;  // start of bytes copied as they are
        size_t j = i + 1;
        for (; json[j] != '"'; ++j) {
          if (json[j] == '\\') {
            ++j;
            continue;
          }
          const char* esc = nullptr;
          size_t width = 1;
          if (html && (json[j] == '<' || json[j] == '>' || json[j] == '&')) {
            esc = json[j] == '<' ? "\\u003c" : json[j] == '>' ? "\\u003e" : "\\u0026";
          } else if (html && json.substr(j, 3) == "\u2028") {
            esc = "\\u2028", width = 3;
          } else if (html && json.substr(j, 3) == "\u2029") {
            esc = "\\u2029", width = 3;
          }
          if (esc == nullptr) continue;
          out_.append(json, run, j - run);
          out_ += esc;
          j += width - 1;
          run = j + 1;
        }
        out_.append(json, run, j + 1 - run);
        i = j;
        break;
      }
      case '{':
      case '[': {
        out_ += c;
        const size_t k = next_token(i + 1);
        if (json[k] == '}' || json[k] == ']') {  // empty stays on one line
          out_ += json[k];
          i = k;
        } else {
          NewLine(++depth);
        }
        break;
      }
      case '}':
      case ']':
        NewLine(--depth);
        out_ += c;
        break;
      case ',':
        out_ += ',';
        NewLine(depth);
        break;
      case ':':
        out_ += opts_.indented ? ": " : ":";
        break;
      default:
        out_ += c;
        break;
    }
  }
}

Writer& Writer::Invalid(errors::Error err) {
  if (!err) WriterMisuse("Invalid without an error");
  BeforeValue();
  if (!err_) err_ = std::move(err);
  AfterValue();
  return *this;
}

errors::Result<std::string> Writer::Finish() {
  if (!root_done_) WriterMisuse("Finish before the document is complete");
  std::string out = std::move(out_);
  errors::Error err = std::move(err_);
  out_.clear();
  err_ = errors::Error();
  stack_.clear();
  key_pending_ = false;
  root_done_ = false;
  if (err) return errors::Fail(std::move(err));
  return out;
}

}  // namespace jsonw
