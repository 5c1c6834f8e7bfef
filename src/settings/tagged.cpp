#include "settings/tagged.h"

#include "text/text.h"

namespace settings {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string TypeName(const Value& v) {
  return std::visit(Overloaded{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](const std::string&) -> std::string { return "string"; },
                        [](const std::vector<std::string>&) -> std::string { return "[]string"; },
                        [](int64_t) -> std::string { return "int64"; },
                        [](int32_t) -> std::string { return "int32"; },
                        [](Int) -> std::string { return "int"; },
                        [](bool) -> std::string { return "bool"; },
                        [](double) -> std::string { return "float64"; },
                        [](const Other& o) -> std::string { return o.TypeName; },
                    },
                    v);
}

std::string GoString(const Value& v) {
  return std::visit(Overloaded{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](const std::string& s) { return text::Quote(s); },
                        [](const std::vector<std::string>& l) {
                          std::string out = "[]string{";
                          for (size_t i = 0; i < l.size(); ++i) {
                            if (i > 0) out += ", ";
                            out += text::Quote(l[i]);
                          }
                          return out + "}";
                        },
                        [](int64_t i) { return std::to_string(i); },
                        [](int32_t i) { return std::to_string(i); },
                        [](Int i) { return std::to_string(i.V); },
                        [](bool b) -> std::string { return b ? "true" : "false"; },
                        [](double d) { return text::FormatFloat(d, 'g', -1); },
                        [](const Other& o) { return o.Dump; },
                    },
                    v);
}

}  // namespace settings
