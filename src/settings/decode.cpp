// Decoding a text into a record, and the single-key Get and Set.
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "settings/detail.h"
#include "settings/numbers.h"
#include "settings/parse.h"
#include "settings/settings.h"
#include "text/sprintf.h"

namespace settings {

namespace detail {
std::string ArithmeticName(bool is_signed, bool is_float, size_t size) {
  const std::string bits = std::to_string(size * 8);
  if (is_float) return "float" + bits;
  return (is_signed ? "int" : "uint") + bits;
}

errors::Result<std::string> KeyText(const Token& key) {
  switch (key.Kind) {
    case TokenKind::kIdent:
    case TokenKind::kNumber:
      return key.Text;
    case TokenKind::kString:
    case TokenKind::kHeredoc:
      return key.Value;
    default:
      return errors::Fail(NewPositionedError(
          key.Pos, errors::Errorf("expected string type: %s", std::string(KindName(key.Kind)))));
  }
}
}  // namespace detail

namespace {

const errors::Error& ErrOutNotPointer() {
  static const errors::Error e = errors::New("out must be a pointer");
  return e;
}

errors::Error At(const SourcePos& pos, errors::Error err) {
  return NewPositionedError(pos, std::move(err));
}

using Fields = std::map<std::string, FieldRef, std::less<>>;

// The bindings of a record: sections and keys. A field bound as a section
// and as a key counts as a section.
struct Bindings {
  Fields sections;
  Fields keys;
};

Bindings Collect(void* ptr, void (*bind)(void*, Binder&), bool root) {
  Binder b;
  bind(ptr, b);
  Bindings out;
  for (const Binder::Entry& e : b.Entries()) {
    if (e.IsSection && root) out.sections.emplace(e.Name, e.Ref);
  }
  for (const Binder::Entry& e : b.Entries()) {
    if (e.IsSection) continue;
    bool is_section = false;
    for (const auto& [name, ref] : out.sections) is_section = is_section || ref.ptr == e.Ref.ptr;
    if (!is_section) out.keys.emplace(e.Name, e.Ref);
  }
  return out;
}

const LiteralType* Literal(const Node& n) { return std::get_if<LiteralType>(&n.V); }

errors::Error UnknownType(const std::string& name, const Node& n, std::string_view what) {
  return At(n.Pos(),
            errors::Errorf("%s: %s %s", name, std::string(what), std::string(n.KindName())));
}

errors::Result<std::string> DecodeString(const std::string& name, const Node& n) {
  const LiteralType* l = Literal(n);
  if (l != nullptr) {
    switch (l->Tok.Kind) {
      case TokenKind::kNumber:
        return l->Tok.Text;
      case TokenKind::kString:
      case TokenKind::kHeredoc:
        return l->Tok.Value;
      default:
        break;
    }
  }
  return errors::Fail(UnknownType(name, n, "unknown type for string"));
}

errors::Result<int64_t> DecodeInt(const std::string& name, const Node& n) {
  const LiteralType* l = Literal(n);
  if (l != nullptr && (l->Tok.Kind == TokenKind::kNumber || l->Tok.Kind == TokenKind::kString)) {
    return ParseInt(l->Tok.Kind == TokenKind::kNumber ? l->Tok.Text : l->Tok.Value, 0);
  }
  return errors::Fail(UnknownType(name, n, "unknown type"));
}

errors::Result<bool> DecodeBool(const std::string& name, const Node& n) {
  const LiteralType* l = Literal(n);
  if (l != nullptr && (l->Tok.Kind == TokenKind::kBool || l->Tok.Kind == TokenKind::kString)) {
    return ParseBool(l->Tok.Kind == TokenKind::kBool ? l->Tok.Text : l->Tok.Value);
  }
  return errors::Fail(UnknownType(name, n, "unknown type"));
}

errors::Result<double> DecodeFloat(const std::string& name, const Node& n) {
  const LiteralType* l = Literal(n);
  if (l != nullptr && l->Tok.Kind == TokenKind::kFloat) return ParseFloat(l->Tok.Text);
  return errors::Fail(UnknownType(name, n, "unknown type"));
}

errors::Result<std::vector<std::string>> DecodeStringSlice(const std::string& name, const Node& n) {
  const auto* list = std::get_if<ListType>(&n.V);
  if (list == nullptr) return errors::Fail(UnknownType(name, n, "unknown type for string slice"));
  std::vector<std::string> out;
  for (size_t i = 0; i < list->List.size(); ++i) {
    const Node& e = list->List[i];
    const LiteralType* l = Literal(e);
    if (l == nullptr) {
      return errors::Fail(
          At(list->Lbrack, errors::Errorf("%s[%d]: unknown entry for string slice %s", name, i,
                                          std::string(e.KindName()))));
    }
    if (l->Tok.Kind != TokenKind::kString && l->Tok.Kind != TokenKind::kHeredoc) {
      return errors::Fail(
          At(list->Lbrack, errors::Errorf("%s[%d]: unknown entry type for string slice %s", name, i,
                                          std::string(e.KindName()))));
    }
    out.push_back(l->Tok.Value);
  }
  return out;
}

template <class T>
errors::Status Assign(errors::Result<T> v, void* field) {
  if (!v) return errors::Fail(v.error());
  *static_cast<T*>(field) = std::move(*v);
  return {};
}

errors::Status DecodeInto(const FieldRef& f, const std::string& name, const Node& n) {
  switch (f.kind) {
    case FieldRef::Kind::kBool:
      return Assign(DecodeBool(name, n), f.ptr);
    case FieldRef::Kind::kInt64:
      return Assign(DecodeInt(name, n), f.ptr);
    case FieldRef::Kind::kFloat64:
      return Assign(DecodeFloat(name, n), f.ptr);
    case FieldRef::Kind::kString:
      return Assign(DecodeString(name, n), f.ptr);
    case FieldRef::Kind::kPointer: {
      void* target = f.pointer->make();
      if (auto st = DecodeInto(f.pointer->ref(target), name, n); !st) {
        f.pointer->destroy(target);
        return st;
      }
      f.pointer->adopt(f.ptr, target);
      return {};
    }
    case FieldRef::Kind::kValue: {
      if (f.string_setter != nullptr) {
        auto v = DecodeString(name, n);
        if (!v) return errors::Fail(v.error());
        f.string_setter->SetValue(std::move(*v));
      } else if (f.int64_setter != nullptr) {
        auto v = DecodeInt(name, n);
        if (!v) return errors::Fail(v.error());
        f.int64_setter->SetValue(*v);
      } else if (f.bool_setter != nullptr) {
        auto v = DecodeBool(name, n);
        if (!v) return errors::Fail(v.error());
        f.bool_setter->SetValue(*v);
      } else if (f.string_slice_setter != nullptr) {
        auto v = DecodeStringSlice(name, n);
        if (!v) return errors::Fail(v.error());
        f.string_slice_setter->SetValue(std::move(*v));
      }
      if (f.source_setter != nullptr) f.source_setter->SetSource(n.Pos());
      return {};
    }
    default:
      return errors::Fail(
          At(n.Pos(), errors::Errorf("%s: unknown kind to decode into: %s", name, f.type_name)));
  }
}

errors::Status DecodeSection(const FieldRef& section, const ObjectItem& block,
                             const std::string& section_name) {
  const Bindings b = Collect(section.ptr, section.bind_section, false);
  const auto* obj = std::get_if<ObjectType>(&block.Val.V);
  if (obj == nullptr) {
    return errors::Fail(
        At(block.Val.Pos(), errors::Errorf("expected flat keys under section %s", section_name)));
  }
  for (const ObjectItem& item : obj->List.Items) {
    if (item.Keys.size() != 1) {
      return errors::Fail(
          At(item.Pos(), errors::Errorf("expected flat keys under section %s", section_name)));
    }
    auto key = detail::KeyText(item.Keys[0]);
    if (!key) return errors::Fail(key.error());
    auto it = b.keys.find(*key);
    if (it == b.keys.end()) {
      return errors::Fail(
          At(item.Keys[0].Pos, errors::Errorf("unknown key: %s.%s", section_name, *key)));
    }
    if (auto st = DecodeInto(it->second, *key, item.Val); !st) return st;
  }
  return {};
}

errors::Status Walk(RecordRef out, const File& file) {
  const Bindings b = Collect(out.ptr, out.bind, true);
  for (const ObjectItem& item : file.Root.Items) {
    const std::vector<Token>& keys = item.Keys;
    if (keys.size() == 1) {
      auto it = b.keys.find(keys[0].Text);
      if (it == b.keys.end()) {
        return errors::Fail(At(keys[0].Pos, errors::Errorf("unknown key: %s", keys[0].Text)));
      }
      if (auto st = DecodeInto(it->second, keys[0].Text, item.Val); !st) return st;
    } else if (keys.size() == 2 && keys[0].Text == "when") {
      continue;  // conditional blocks are not read
    } else if (keys.size() == 2 && keys[0].Text == "section") {
      auto name = detail::KeyText(keys[1]);
      if (!name) return errors::Fail(name.error());
      auto it = b.sections.find(*name);
      if (it == b.sections.end()) {
        return errors::Fail(At(keys[1].Pos, errors::Errorf("unknown section: %s", *name)));
      }
      if (auto st = DecodeSection(it->second, item, *name); !st) return st;
    } else if (keys.size() == 2) {
      return errors::Fail(At(
          item.Pos(),
          errors::Errorf("unkown section type '%s' expected 'section' or 'when'", keys[0].Text)));
    } else {
      return errors::Fail(At(item.Pos(), errors::Errorf("invalid config: expected: section, when, "
                                                        "or top level key: %s",
                                                        Dump(item))));
    }
  }
  return {};
}

// The section.key lookup shared by Get and Set.
errors::Result<FieldRef> Lookup(RecordRef out, std::string_view section, std::string_view key) {
  if (out.ptr == nullptr) return errors::Fail(ErrOutNotPointer());
  const Bindings root = Collect(out.ptr, out.bind, true);
  auto s = root.sections.find(section);
  if (s == root.sections.end()) {
    return errors::Fail(errors::Errorf("unknown section: %s", std::string(section)));
  }
  const Bindings fields = Collect(s->second.ptr, s->second.bind_section, false);
  auto k = fields.keys.find(key);
  if (k == fields.keys.end()) {
    return errors::Fail(
        errors::Errorf("unknown key: %s in section %s", std::string(key), std::string(section)));
  }
  return k->second;
}

// A JSON array of strings; null is the absent list.
std::optional<OptionalStrings> ParseStringList(const std::string& s) {
  try {
    const nlohmann::json j = nlohmann::json::parse(s);
    if (j.is_null()) return OptionalStrings{};
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : j) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return OptionalStrings{std::move(out)};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

SettingsCodec SettingsCodec::New(std::optional<Options>) { return SettingsCodec(); }

errors::Status SettingsCodec::DecodeRecord(RecordRef out, std::string_view filename,
                                           std::string_view text) const {
  auto file = Parse(text);
  if (!file) return errors::Fail(WithFilename(file.error(), std::string(filename)));
  if (out.ptr == nullptr) return errors::Fail(ErrOutNotPointer());
  if (auto st = Walk(out, *file); !st) {
    return errors::Fail(WithFilename(st.error(), std::string(filename)));
  }
  return {};
}

errors::Result<Got> SettingsCodec::GetField(RecordRef out, std::string_view section,
                                            std::string_view key) const {
  auto f = Lookup(out, section, key);
  if (!f) return errors::Fail(f.error());
  Got g;
  g.Field = *f;
  if (f->source_getter != nullptr) g.Pos = f->source_getter->Source();
  return g;
}

errors::Status SettingsCodec::SetField(RecordRef out, std::string_view section,
                                       std::string_view key, const Value& value) const {
  auto found = Lookup(out, section, key);
  if (!found) return errors::Fail(found.error());
  const FieldRef& f = *found;
  const std::string k(key), s(section);
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (f.string_setter != nullptr) {
      f.string_setter->SetValue(*text);
    } else if (f.bool_setter != nullptr) {
      if (*text != "true" && *text != "false") {
        return errors::Fail(
            errors::Errorf("key: %s.%s failed to set bool from string: '%s'", k, s, *text));
      }
      f.bool_setter->SetValue(*text == "true");
    } else if (f.string_slice_setter != nullptr) {
      auto list = ParseStringList(*text);
      if (!list) return errors::Fail(errors::Errorf("'%s.%s' must be a list of strings", s, k));
      f.string_slice_setter->SetValue(std::move(*list));
    } else {
      return errors::Fail(errors::Errorf("key: %s.%s failed to set from string", k, s));
    }
    return {};
  }
  if (const auto* list = std::get_if<std::vector<std::string>>(&value);
      list != nullptr && f.string_slice_setter != nullptr) {
    f.string_slice_setter->SetValue(*list);
    return {};
  }
  if (const auto* i = std::get_if<int64_t>(&value); i != nullptr && f.int64_setter != nullptr) {
    f.int64_setter->SetValue(*i);
    return {};
  }
  if (const auto* i = std::get_if<int32_t>(&value); i != nullptr && f.int64_setter != nullptr) {
    f.int64_setter->SetValue(static_cast<int64_t>(*i));
    return {};
  }
  if (const auto* b = std::get_if<bool>(&value); b != nullptr && f.bool_setter != nullptr) {
    f.bool_setter->SetValue(*b);
    return {};
  }
  return errors::Fail(
      errors::Errorf("unknown key: %s.%s is %s, not known type, failed to set to from '%s'", k, s,
                     f.type_name, f.Format()));
}

}  // namespace settings
