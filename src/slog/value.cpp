#include "slog/value.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ostream>

#include "slog/text_handler.h"
#include "text/text.h"

namespace slog {
namespace {

template <class T>
const T& Get(const auto& v) {
  static const T zero{};
  const T* p = std::get_if<T>(&v);
  return p != nullptr ? *p : zero;
}

}  // namespace

const std::string& Value::AsString() const { return Get<std::string>(v_); }
int64_t Value::AsInt64() const { return Get<int64_t>(v_); }
uint64_t Value::AsUint64() const { return Get<uint64_t>(v_); }
double Value::AsFloat64() const { return Get<double>(v_); }
bool Value::AsBool() const { return Get<bool>(v_); }
std::chrono::nanoseconds Value::AsDuration() const { return Get<std::chrono::nanoseconds>(v_); }
TimePoint Value::AsTime() const { return Get<TimePoint>(v_); }
const std::vector<std::string>& Value::AsStrings() const {
  return Get<std::vector<std::string>>(v_);
}

std::string Value::String() const {
  switch (kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kString:
      return AsString();
    case Kind::kInt64:
      return fmt::format("{}", AsInt64());
    case Kind::kUint64:
      return fmt::format("{}", AsUint64());
    case Kind::kFloat64:
      return text::FormatFloat(AsFloat64(), 'g', -1);
    case Kind::kBool:
      return AsBool() ? "true" : "false";
    case Kind::kDuration:
      return text::FormatDuration(AsDuration().count());
    case Kind::kTime:
      return FormatTime(AsTime());
    case Kind::kStrings:
      return fmt::format("[{}]", fmt::join(AsStrings(), " "));
  }
  return "";
}

void PrintTo(const Value& v, std::ostream* os) {
  if (v.kind() == Value::Kind::kString) {
    *os << text::Quote(v.AsString());
  } else {
    *os << v.String();
  }
}

void PrintTo(const Attr& a, std::ostream* os) {
  *os << a.key << "=";
  PrintTo(a.value, os);
}

}  // namespace slog
