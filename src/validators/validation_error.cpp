#include "validators/validation_error.h"

#include <re2/re2.h>

namespace validators {

namespace {

// RFC 6901: "~" must be escaped before "/" so that "~1" stays unambiguous.
std::string JSONPointer(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& seg : segments) {
    out += '/';
    for (char c : seg) {
      if (c == '~') {
        out += "~0";
      } else if (c == '/') {
        out += "~1";
      } else {
        out += c;
      }
    }
  }
  return out;
}

}  // namespace

std::string ValidationError::ErrorMessage() const {
  if (!Field.empty() && !Message.empty()) return text::Sprintf("%s: %s\n", Field, Message);
  return Message;
}

std::string ValidationError::Error() const {
  std::string out = ErrorMessage();
  for (const ValidationError& nested : NestedErrors) {
    out += Field;
    out += nested.ErrorMessage();
  }
  return out;
}

MultiValidationError ValidationError::Flatten() const {
  MultiValidationError multi;
  for (const ValidationError& nested : NestedErrors) multi.AddError(nested, {});
  return multi;
}

std::string FlattenedPathError::String() const { return text::Sprintf("%s: %s\n", Path, Message); }

FlattenedPathError NewFlattenedPathError(std::string path, std::string message) {
  return FlattenedPathError{.Path = std::move(path), .Message = std::move(message)};
}

void MultiValidationError::AddError(const ValidationError& err, std::vector<std::string> path) {
  path.push_back(err.Field);
  if (!err.Message.empty()) {
    NestedErrors.push_back(NewFlattenedPathError(JSONPointer(path), err.Message));
  }
  for (const ValidationError& nested : err.NestedErrors) AddError(nested, path);
}

std::string MultiValidationError::Error() const {
  std::string out = "Validation Errors: \n";
  for (const FlattenedPathError& e : NestedErrors) out += e.String();
  return out;
}

errors::Error AsError(ValidationError err) { return errors::Make(std::move(err)); }

std::optional<std::string_view> TextOf(const std::any& value) {
  if (const auto* s = std::any_cast<std::string>(&value)) return *s;
  if (const auto* sv = std::any_cast<std::string_view>(&value)) return *sv;
  if (const auto* p = std::any_cast<const char*>(&value); p != nullptr && *p != nullptr) {
    return std::string_view(*p);
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kNotAString = "not a string";
constexpr std::string_view kNotAValidUUID = "not a valid UUID";

const RE2& UUIDPattern() {
  // Without multi-line mode RE2's "$" matches only at the very end, so a
  // trailing line feed is refused.
  static const RE2 pattern(
      "(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return pattern;
}

}  // namespace

errors::Result<Validated> UUIDStringValidator::Validate(const std::any& value) const {
  std::optional<std::string_view> s = TextOf(value);
  if (!s) return errors::Fail(AsError(NewValidationError(kNotAString)));
  if (auto r = ValidateString(*s); !r) return errors::Fail(r.error());
  return Validated(std::in_place, value);
}

errors::Result<std::string> UUIDStringValidator::ValidateString(std::string_view s) const {
  if (!RE2::PartialMatch(s, UUIDPattern())) {
    return errors::Fail(AsError(NewValidationError(kNotAValidUUID)));
  }
  return std::string(s);
}

std::unique_ptr<Validator> UUIDString() { return std::make_unique<UUIDStringValidator>(); }

}  // namespace validators
