// The tagged values handed to the single-key operations (SettingsCodec::Set,
// EditAndSave) and to the configuration's validators: what the command line
// (text) or the service (decoded JSON) gives for one key.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace settings {

// The machine's integer kind, kept apart from int64_t because the
// validators treat the two differently.
struct Int {
  int64_t V = 0;
  friend bool operator==(const Int&, const Int&) = default;
};

// A value of a kind that no operation here takes (a JSON object, a list of
// mixed values): only its kind name and a debugging dump are kept, for the
// error messages that name it.
struct Other {
  std::string TypeName;
  std::string Dump;
  friend bool operator==(const Other&, const Other&) = default;
};

// std::monostate is "no value".
using Value = std::variant<std::monostate, std::string, std::vector<std::string>, int64_t, int32_t,
                           Int, bool, double, Other>;

// The kind's name as messages show it: "string", "[]string", "int64",
// "int32", "int", "bool", "float64", "<nil>", or an Other's own name.
std::string TypeName(const Value& v);

// A debugging dump: "\"text\"", "[]string{\"a\", \"b\"}", "120", "true",
// "1.5", "<nil>", or an Other's own dump.
std::string GoString(const Value& v);

}  // namespace settings
