#include "sshutils/conf/validate.h"

#include <type_traits>

#include "sshutils/conf/fields.h"
#include "sshutils/conf/keywords.h"
#include "sshutils/conf/lexer.h"
#include "sshutils/conf/writer.h"

namespace sshutils::conf {
namespace {

constexpr char kLineBreak[] = "ssh_config value for %s contains a line break";
constexpr char kNotAKeyword[] = "ssh_config option %q is not a keyword";
constexpr char kSettingKeyword[] = "ssh_config option %q is the keyword of a setting";
constexpr char kOpenQuote[] = "ssh_config value for %s leaves a double quote open";

// An unknown option is written as its keyword and its value: the keyword
// must read back as a keyword the reader does not know. (A keyword at the
// end of a file with nothing after it is kept as an unknown option even when
// it names a setting; written with a value, it would read as that setting.)
errors::Status CheckUnknownKeyword(const std::string& keyword) {
  if (!IsKeywordText(keyword)) return errors::Fail(errors::Errorf(kNotAKeyword, keyword));
  if (LookupKeyword(keyword)) return errors::Fail(errors::Errorf(kSettingKeyword, keyword));
  return {};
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
      if (auto st = CheckUnknownKeyword(keyword); !st) return st;
      if (auto st = validateConfigValue(keyword, value); !st) return st;
    }
  }
  errors::Status result;
  ForEachField(block, [&](std::string_view name, const auto& field) {
    if (result) result = Check(name, field);
  });
  if (!result) return result;
  // Match words are written only when the block has no Host words.
  const bool match_header = !(block.Host && !block.Host->empty()) && block.Match;
  if (match_header && !MatchWordsWritable(*block.Match)) {
    return errors::Fail(errors::Errorf(kOpenQuote, "Match"));
  }
  return {};
}

errors::Status Validate(const Config& cfg) {
  for (const auto& block : cfg) {
    if (!block) continue;
    if (auto st = validate(*block); !st) return st;
  }
  return {};
}

}  // namespace sshutils::conf
