#include "apiclient/fieldview.h"

#include <algorithm>
#include <bit>
#include <variant>

#include "jsonw/escape.h"
#include "text/text.h"

namespace apiclient {

const FieldValue* FieldValue::Member(std::string_view key) const {
  for (size_t i = 0; i < Keys.size() && i < Elems.size(); ++i) {
    if (Keys[i] == key) return &Elems[i];
  }
  return nullptr;
}

FieldValue ViewJSON(const jsonw::Value& v) {
  FieldValue out;
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          out.kind = FieldValue::Kind::kBool;
          out.Bool = x;
        } else if constexpr (std::is_same_v<X, int64_t>) {
          out.kind = FieldValue::Kind::kInt;
          out.Int = x;
        } else if constexpr (std::is_same_v<X, uint64_t>) {
          out.kind = FieldValue::Kind::kUint;
          out.Uint = x;
        } else if constexpr (std::is_same_v<X, double>) {
          out.kind = FieldValue::Kind::kFloat;
          out.Float = x;
        } else if constexpr (std::is_same_v<X, std::string>) {
          out.kind = FieldValue::Kind::kText;
          out.Text = x;
        } else if constexpr (std::is_same_v<X, jsonw::Value::Array>) {
          out.kind = FieldValue::Kind::kList;
          for (const jsonw::Value& e : x) out.Elems.push_back(ViewJSON(e));
        } else if constexpr (std::is_same_v<X, jsonw::Value::Object>) {
          out.kind = FieldValue::Kind::kObject;
          out.Object = v;
        }
      },
      v.data());
  return out;
}

namespace {

void AppendDefault(std::string& out, const FieldValue& v);

// A JSON object's members as "%v" prints a map: sorted by key.
void AppendObject(std::string& out, const jsonw::Value& obj) {
  const auto* members = std::get_if<jsonw::Value::Object>(&obj.data());
  out += "map[";
  if (members) {
    std::vector<const jsonw::Value::Member*> sorted;
    for (const auto& m : *members) sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->key < b->key; });
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i) out += ' ';
      out += sorted[i]->key;
      out += ':';
      AppendDefault(out, ViewJSON(sorted[i]->value));
    }
  }
  out += ']';
}

void AppendDefault(std::string& out, const FieldValue& v) {
  using K = FieldValue::Kind;
  switch (v.kind) {
    case K::kAbsent:
      out += "<nil>";
      return;
    case K::kText:
    case K::kOneOf:
      out += v.Text;
      return;
    case K::kBool:
      out += v.Bool ? "true" : "false";
      return;
    case K::kInt:
      out += std::to_string(v.Int);
      return;
    case K::kUint:
      out += std::to_string(v.Uint);
      return;
    case K::kFloat:
      out += text::FormatFloat(v.Float, 'g', -1);
      return;
    case K::kTime:
      out += v.Time.String();
      return;
    case K::kObject:
      AppendObject(out, v.Object);
      return;
    case K::kList:
    case K::kRecord:
    case K::kMap: {
      out += v.kind == K::kList ? "[" : (v.kind == K::kRecord ? "{" : "map[");
      for (size_t i = 0; i < v.Elems.size(); ++i) {
        if (i) out += ' ';
        if (v.kind == K::kMap) {
          out += v.Keys[i];
          out += ':';
        }
        AppendDefault(out, v.Elems[i]);
      }
      out += v.kind == K::kRecord ? "}" : "]";
      return;
    }
  }
}

}  // namespace

std::string DefaultText(const FieldValue& v) {
  std::string out;
  AppendDefault(out, v);
  return out;
}

errors::Result<std::string> CompactJSON(const FieldValue& v) {
  return jsonw::Encode(v.Object, jsonw::KeyOrder::kSorted);
}

namespace {

void AppendExactJSON(std::string& out, const jsonw::Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, int64_t>) {
          out += "i" + std::to_string(x);
        } else if constexpr (std::is_same_v<X, uint64_t>) {
          out += "u" + std::to_string(x);
        } else if constexpr (std::is_same_v<X, double>) {
          out += "d" + std::to_string(std::bit_cast<uint64_t>(x));
        } else if constexpr (std::is_same_v<X, std::string>) {
          jsonw::AppendString(out, x, false);
        } else if constexpr (std::is_same_v<X, jsonw::Value::Array>) {
          out += '[';
          for (const jsonw::Value& e : x) {
            AppendExactJSON(out, e);
            out += ',';
          }
          out += ']';
        } else {
          out += '{';
          for (const jsonw::Value::Member& m : x) {
            jsonw::AppendString(out, m.key, false);
            out += ':';
            AppendExactJSON(out, m.value);
            out += ',';
          }
          out += '}';
        }
      },
      v.data());
}

void AppendExact(std::string& out, const FieldValue& v) {
  out += '<';
  out += std::to_string(static_cast<int>(v.kind));
  if (v.Ref) out += '&';
  out += ' ';
  jsonw::AppendString(out, v.Text, false);
  out += v.Bool ? " T " : " F ";
  out += std::to_string(v.Int) + ' ' + std::to_string(v.Uint) + ' ' +
         std::to_string(std::bit_cast<uint64_t>(v.Float)) + ' ' + v.Time.FormatRFC3339Unchecked() +
         ' ';
  AppendExactJSON(out, v.Object);
  out += ' ';
  jsonw::AppendString(out, v.RecordName, false);
  for (const std::string& k : v.Keys) {
    out += ' ';
    jsonw::AppendString(out, k, false);
  }
  for (const FieldValue& e : v.Elems) {
    out += ' ';
    AppendExact(out, e);
  }
  out += '>';
}

}  // namespace

std::string ExactText(const FieldValue& v) {
  std::string out;
  AppendExact(out, v);
  return out;
}

}  // namespace apiclient
