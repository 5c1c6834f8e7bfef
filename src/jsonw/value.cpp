#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "jsonw/escape.h"
#include "jsonw/jsonw.h"
#include "jsonw/walk.h"

namespace jsonw {
namespace {

[[noreturn]] void ValueMisuse(const char* what) {
  std::fprintf(stderr, "jsonw: Value misuse: %s\n", what);
  std::abort();
}

struct ValueTraits {
  static bool IsObject(const Value& v) { return v.kind() == Value::Kind::kObject; }
  static bool IsArray(const Value& v) { return v.kind() == Value::Kind::kArray; }
  static void Children(const Value& v, std::vector<detail::Item<Value>>& out) {
    if (const auto* o = std::get_if<Value::Object>(&v.data())) {
      out.reserve(o->size());
      for (const auto& m : *o) out.push_back({&m.key, &m.value});
    } else {
      const auto& a = std::get<Value::Array>(v.data());
      out.reserve(a.size());
      for (const auto& e : a) out.push_back({nullptr, &e});
    }
  }
  static void Scalar(Writer& w, const Value& v) {
    std::visit(
        [&w](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            w.Null();
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(x);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(x);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            w.Uint(x);
          } else if constexpr (std::is_same_v<T, double>) {
            w.Double(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.String(x);
          }
        },
        v.data());
  }
};

}  // namespace

Value::Value(float f) {
  // The float's shortest digits read back as a double print the same digits.
  std::string digits;
  if (!AppendFloat(digits, f)) {
    data_ = static_cast<double>(f);  // NaN or infinite: refused when encoded
    return;
  }
  double d = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), d);
  data_ = d;
}

Value& Value::Set(std::string key, Value v) {
  auto* o = std::get_if<Object>(&data_);
  if (o == nullptr) ValueMisuse("Set on a value that is not an object");
  for (auto& m : *o) {
    if (m.key == key) {
      m.value = std::move(v);
      return *this;
    }
  }
  o->push_back({std::move(key), std::move(v)});
  return *this;
}

Value& Value::Append(Value v) {
  auto* a = std::get_if<Array>(&data_);
  if (a == nullptr) ValueMisuse("Append on a value that is not an array");
  a->push_back(std::move(v));
  return *this;
}

void Write(Writer& w, const Value& v, KeyOrder order) { detail::Walk<ValueTraits>(w, v, order); }

errors::Result<std::string> Encode(const Value& v, KeyOrder order, const Options& opts) {
  Writer w(opts);
  Write(w, v, order);
  return w.Finish();
}

}  // namespace jsonw
