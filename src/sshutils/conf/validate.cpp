#include "sshutils/conf/validate.h"

#include <type_traits>

#include "sshutils/conf/fields.h"

namespace sshutils::conf {
namespace {

constexpr char kLineBreak[] = "ssh_config value for %s contains a line break";
constexpr char kNotAKeyword[] = "ssh_config option %q is not a keyword";

// What the reader takes for a keyword: ASCII letters and digits.
bool IsKeyword(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

template <class T>
concept HasStringForm = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
errors::Status Check(std::string_view name, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return validateConfigValue(name, v);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return {};
  } else if constexpr (HasStringForm<T>) {
    return validateConfigValue(name, v.String());
  } else {
    static_assert(sizeof(T) == 0, "every Host field has a text form or none to check");
  }
}

template <class T>
errors::Status Check(std::string_view name, const std::shared_ptr<T>& v) {
  return v ? Check(name, *v) : errors::Status{};
}

template <class T>
errors::Status Check(std::string_view name, const std::vector<T>& list) {
  for (const T& e : list) {
    if (auto st = Check(name, e); !st) return st;
  }
  return {};
}

template <class T>
errors::Status Check(std::string_view name, const std::optional<T>& v) {
  return v ? Check(name, *v) : errors::Status{};
}

}  // namespace

errors::Error NewInvalidFieldError(std::string field) {
  return errors::Make(InvalidFieldError{std::move(field)});
}

errors::Status validateConfigValue(std::string_view name, std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return errors::Fail(errors::Errorf(kLineBreak, name));
  }
  return {};
}

errors::Status validate(const Host& block) {
  if (block.ZZZUnknownOptions) {
    for (const auto& [keyword, value] : *block.ZZZUnknownOptions) {
      if (auto st = validateConfigValue(kUnknownOptionKey, keyword); !st) return st;
      if (!IsKeyword(keyword)) return errors::Fail(errors::Errorf(kNotAKeyword, keyword));
      if (auto st = validateConfigValue(keyword, value); !st) return st;
    }
  }
  errors::Status result;
  ForEachField(block, [&](std::string_view name, const auto& field) {
    if (result) result = Check(name, field);
  });
  return result;
}

errors::Status Validate(const Config& cfg) {
  for (const auto& block : cfg) {
    if (!block) continue;
    if (auto st = validate(*block); !st) return st;
  }
  return {};
}

}  // namespace sshutils::conf
