#include "apiclient/parse.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apiclient/sentinels.h"
#include "text/utf8.h"

namespace apiclient {

const errors::Error& ErrMalformedJSON() {
  static const errors::Error e = errors::New("malformed JSON");
  return e;
}

const errors::Error& ErrWrongType() {
  static const errors::Error e = errors::New("JSON value of the wrong type");
  return e;
}

const errors::Error& ErrOneOfNoData() {
  static const errors::Error e =
      errors::New("no data present in any oneOf schemas or Unknown; this should be unreachable");
  return e;
}

namespace detail {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass over the text outside strings: the deepest nesting of arrays and
// objects, and where the first value ends. Malformed text is left to the
// parser, which reports it with a position.
struct Shape {
  size_t max_depth = 0;
  size_t first_end;
};

Shape Scan(std::string_view s) {
  Shape shape{0, s.size()};
  size_t depth = 0;
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  const bool composite = i < s.size() && (s[i] == '{' || s[i] == '[');
  bool first_done = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      if (!composite && !first_done) {
        shape.first_end = std::min(i + 1, s.size());
        first_done = true;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      shape.max_depth = std::max(shape.max_depth, ++depth);
    } else if (c == '}' || c == ']') {
      if (depth > 0 && --depth == 0 && composite && !first_done) {
        shape.first_end = i + 1;
        first_done = true;
      }
    } else if (!composite && !first_done && (IsSpace(c) || c == ',' || c == ':')) {
      shape.first_end = i;
      first_done = true;
    }
  }
  return shape;
}

// A stray byte that is not UTF-8 inside a text reads as U+FFFD instead of
// failing the whole answer (the parser alone would refuse it).
std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const text::DecodedRune r = text::DecodeRune(s);
    if (r.valid) {
      out.append(s.substr(0, r.width));
    } else {
      text::AppendRune(out, text::kRuneError);
    }
    s.remove_prefix(r.width);
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) {
      // Rare in answers; check properly only when a non-ASCII byte shows.
      while (!s.empty()) {
        const text::DecodedRune r = text::DecodeRune(s);
        if (!r.valid) return false;
        s.remove_prefix(r.width);
      }
      return true;
    }
  }
  return true;
}

// Builds the parsed value like the library's own reader, except that a key
// given again in one object moves to the end with its new value. Readers
// walk members in order, so the later value then wins also over a member
// between the two that spells the key in another letter case.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t& v) override { return Put(Json::binary(v)); }
  bool start_object(std::size_t) override {
    stack_.push_back(Open{Slot(Json::object()), 0, {}});
    return true;
  }
  bool key(string_t& k) override {
    Open& top = stack_.back();
    Json::object_t& members = top.value->get_ref<Json::object_t&>();
    if (const size_t earlier = Earlier(top, members, k); earlier != kNone) {
      // Dropped when the object closes: erasing here would move every later
      // member once per repeat.
      members.begin()[static_cast<ptrdiff_t>(earlier)].second = Json(Json::value_t::discarded);
      ++top.dropped;
    }
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() override {
    if (const Open& top = stack_.back(); top.dropped > 0) {
      Json::object_t& members = top.value->get_ref<Json::object_t&>();
      Json::object_t kept;
      kept.reserve(members.size() - top.dropped);
      for (auto& [key, value] : members) {
        if (!value.is_discarded()) kept.emplace_back(key, std::move(value));
      }
      members.swap(kept);
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(Open{Slot(Json::array()), 0, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& Error() const { return error_; }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  // Objects of up to this many members are searched in order for a key
  // given again; longer ones index their keys.
  static constexpr size_t kShortObject = 16;

  // An open array or object. Members given again are left in place as
  // discarded values until the object closes.
  struct Open {
    Json* value;
    size_t dropped = 0;
    // The position of each key's live member, once the object is long.
    std::unordered_map<std::string, size_t> index;
  };

  // Where members holds the live member of key k, or kNone; counts k as
  // given at the end of members, where it is about to go.
  static size_t Earlier(Open& top, const Json::object_t& members, const std::string& k) {
    if (top.index.empty() && members.size() < kShortObject) {
      for (size_t i = 0; i < members.size(); ++i) {
        const auto& [key, value] = members.begin()[static_cast<ptrdiff_t>(i)];
        if (key == k && !value.is_discarded()) return i;
      }
      return kNone;
    }
    if (top.index.empty()) {
      top.index.reserve(2 * members.size());
      for (size_t i = 0; i < members.size(); ++i) {
        const auto& [key, value] = members.begin()[static_cast<ptrdiff_t>(i)];
        if (!value.is_discarded()) top.index.emplace(key, i);
      }
    }
    const auto [it, fresh] = top.index.try_emplace(k, members.size());
    if (fresh) return kNone;
    return std::exchange(it->second, members.size());
  }

  // Stores v where the next value goes; returns where it went. Pointers to
  // open containers stay valid: a container changes only while it is the
  // innermost open one.
  Json* Slot(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool Put(Json v) {
    Slot(std::move(v));
    return true;
  }

  Json& root_;
  std::vector<Open> stack_;
  Json* member_ = nullptr;
  std::string error_;
};

}  // namespace

errors::Result<Json> Parse(std::string_view text, ParseMode mode) {
  const Shape shape = Scan(text);
  if (shape.max_depth > kMaxJSONDepth) {
    return errors::Fail(
        errors::Errorf("%w: nested deeper than %d levels", ErrMalformedJSON(), kMaxJSONDepth));
  }
  if (mode == ParseMode::kFirstValue) text = text.substr(0, shape.first_end);
  std::string fixed;
  if (!ValidUTF8(text)) {
    fixed = ReplaceInvalidUTF8(text);
    text = fixed;
  }
  Json out;
  Builder builder(out);
  std::string what;
  try {
    if (Json::sax_parse(text, &builder)) return out;
    what = builder.Error();
  } catch (const Json::exception& e) {
    what = e.what();
  }
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (const size_t tag = what.find("] "); what.starts_with("[") && tag != std::string::npos) {
    what.erase(0, tag + 2);
  }
  return errors::Fail(errors::Errorf("%w: %s", ErrMalformedJSON(), what));
}

}  // namespace detail

size_t JSONNestingDepth(std::string_view text) { return detail::Scan(text).max_depth; }

}  // namespace apiclient
