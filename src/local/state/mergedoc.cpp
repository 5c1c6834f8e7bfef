// The three-way merge of one account's JSON documents.
#include <map>
#include <nlohmann/json.hpp>

#include "jsonw/escape.h"
#include "local/state/store_backed.h"

namespace local::state {
namespace {

using nlohmann::json;
using Members = std::map<std::string, std::string>;  // name -> raw JSON value

constexpr std::string_view kLoginFields[] = {kKeyUser, kKeyClientToken, kKeyClientTokenExpires};
constexpr std::string_view kDeviceTokenFields[] = {kKeyToken, kKeyTokenRefreshAfter};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value that starts at i in a text already known to be
// valid JSON, copying it without insignificant whitespace to out.
size_t CopyValue(std::string_view s, size_t i, std::string& out) {
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(s[++i]);
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (depth == 0 && (c == ',' || c == '}' || c == ']')) return i;
    out.push_back(c);
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return i;
}

// The members of a JSON object with their values as raw texts (a later
// duplicate name wins); JSON null is an empty object.
errors::Result<Members> RawMembers(std::string_view doc) {
  json v;
  try {
    v = json::parse(doc);
  } catch (const json::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
  Members out;
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return errors::Fail(errors::Errorf("json: cannot unmarshal %s into an object", v.type_name()));
  }
  size_t i = 0;
  auto skip = [&] {
    while (i < doc.size() && IsSpace(doc[i])) ++i;
  };
  skip();
  ++i;  // '{'
  while (true) {
    skip();
    if (doc[i] == '}') break;
    if (doc[i] == ',') {
      ++i;
      skip();
    }
    std::string key_raw;
    i = CopyValue(doc, i, key_raw);
    skip();
    ++i;  // ':'
    skip();
    std::string value;
    i = CopyValue(doc, i, value);
    out[json::parse(key_raw).get<std::string>()] = std::move(value);
  }
  return out;
}

// The text of the "user" member; absent or null is the empty text.
errors::Result<std::string> Identity(const Members& m) {
  auto it = m.find(std::string(kKeyUser));
  if (it == m.end()) return std::string();
  const json v = json::parse(it->second);
  if (v.is_null()) return std::string();
  if (!v.is_string()) {
    return errors::Fail(errors::Errorf(
        "user: %w",
        errors::Errorf("json: cannot unmarshal %s into a string", std::string(v.type_name()))));
  }
  return v.get<std::string>();
}

bool Differs(const Members& a, const Members& b, std::string_view name) {
  auto x = a.find(std::string(name));
  auto y = b.find(std::string(name));
  if ((x == a.end()) != (y == b.end())) return true;
  return x != a.end() && x->second != y->second;
}

template <size_t N>
bool GroupDiffers(const Members& a, const Members& b, const std::string_view (&group)[N]) {
  for (std::string_view f : group) {
    if (Differs(a, b, f)) return true;
  }
  return false;
}

// Sets name in to as it is in from (removing it when from lacks it).
void Take(Members& to, const Members& from, const std::string& name) {
  if (auto it = from.find(name); it != from.end()) {
    to[name] = it->second;
  } else {
    to.erase(name);
  }
}

}  // namespace

errors::Result<std::string> MergeDoc(std::string_view base_doc, std::string_view mine_doc,
                                     std::string_view cur_doc) {
  struct Side {
    std::string_view prefix;
    std::string_view doc;
    Members members;
    std::string identity;
  } sides[] = {{"mergeDoc: base: %w", base_doc, {}, {}},
               {"mergeDoc: mine: %w", mine_doc, {}, {}},
               {"mergeDoc: cur: %w", cur_doc, {}, {}}};
  for (Side& s : sides) {
    auto m = RawMembers(s.doc);
    if (!m) return errors::Fail(errors::Errorf(s.prefix, m.error()));
    s.members = std::move(*m);
  }
  for (Side& s : sides) {
    auto id = Identity(s.members);
    if (!id) return errors::Fail(errors::Errorf(s.prefix, id.error()));
    s.identity = std::move(*id);
  }
  const Members& base = sides[0].members;
  const Members& mine = sides[1].members;
  Members& cur = sides[2].members;
  const bool other_rebound = sides[2].identity != sides[0].identity;
  const bool self_rebound = sides[1].identity != sides[0].identity;
  const bool login_changed = GroupDiffers(base, mine, kLoginFields);
  const bool token_changed = GroupDiffers(base, mine, kDeviceTokenFields);

  if (other_rebound && self_rebound && sides[1].identity != sides[2].identity) {
    return errors::Fail(
        errors::Errorf("%w: rebound to a different user by another process", ErrIdentityChanged()));
  }
  if (other_rebound && !self_rebound && (login_changed || token_changed)) {
    return errors::Fail(
        errors::Errorf("%w: credentials updated for the previous user", ErrIdentityChanged()));
  }
  if (self_rebound && !other_rebound && !token_changed &&
      GroupDiffers(base, cur, kDeviceTokenFields)) {
    return errors::Fail(
        errors::Errorf("%w: device token refreshed by another process for the previous user",
                       ErrIdentityChanged()));
  }

  auto in_group = [](const std::string& name) {
    for (std::string_view f : kLoginFields) {
      if (f == name) return true;
    }
    for (std::string_view f : kDeviceTokenFields) {
      if (f == name) return true;
    }
    return false;
  };
  if (login_changed) {
    for (std::string_view f : kLoginFields) Take(cur, mine, std::string(f));
  }
  if (token_changed) {
    for (std::string_view f : kDeviceTokenFields) Take(cur, mine, std::string(f));
  }
  std::set<std::string> names;
  for (const auto& [k, v] : base) names.insert(k);
  for (const auto& [k, v] : mine) names.insert(k);
  for (const std::string& name : names) {
    if (in_group(name) || !Differs(base, mine, name)) continue;
    Take(cur, mine, name);
  }

  std::string out = "{";
  for (const auto& [name, raw] : cur) {  // std::map: sorted by name
    if (out.size() > 1) out.push_back(',');
    jsonw::AppendString(out, name, /*escape_html=*/true);
    out.push_back(':');
    out += raw;
  }
  out.push_back('}');
  return out;
}

}  // namespace local::state
