// Value validators and the error records they return. A Validator checks one
// dynamically typed value (in practice a text) and gives back the accepted
// value or an error whose payload is a ValidationError; trees of field errors
// flatten into JSON-Pointer-addressed messages. The SSH launcher's server-name
// check is the caller. Validators hold no state and may run on any thread;
// error records are built and read by one thread.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "text/sprintf.h"

namespace validators {

// An error about one field, with the errors of its sub-fields.
struct ValidationError {
  std::string Field;  // empty unless set
  std::string Message;
  std::vector<ValidationError> NestedErrors;

  void SetField(std::string field) { Field = std::move(field); }
  void AddError(ValidationError nested) { NestedErrors.push_back(std::move(nested)); }

  // "field: message\n" when both are set, otherwise the message alone.
  std::string ErrorMessage() const;
  // ErrorMessage, then for each nested error this error's field glued to the
  // nested ErrorMessage. Only one level is rendered.
  std::string Error() const;
  // The nested errors (not this one) as path-addressed messages.
  struct MultiValidationError Flatten() const;
};

// A message located by an RFC 6901 JSON Pointer.
struct FlattenedPathError {
  std::string Path;
  std::string Message;

  // "path: message\n".
  std::string String() const;
};

struct MultiValidationError {
  std::vector<FlattenedPathError> NestedErrors;

  // Adds err and its descendants, depth first, under path extended by each
  // error's field (an empty field still adds an empty segment). Errors
  // without a message only name a path segment for their descendants.
  void AddError(const ValidationError& err, std::vector<std::string> path);
  const std::vector<FlattenedPathError>& Errors() const { return NestedErrors; }
  // "Validation Errors: \n" followed by each entry's String.
  std::string Error() const;
};

FlattenedPathError NewFlattenedPathError(std::string path, std::string message);

// A ValidationError with the formatted message, no field and no nesting.
template <class... Args>
ValidationError NewValidationError(std::string_view format, const Args&... args) {
  return ValidationError{
      .Field = {}, .Message = text::Sprintf(format, args...), .NestedErrors = {}};
}

// The error value a validator returns for a rejection; errors::As or
// errors::Cast<ValidationError> give the record back.
errors::Error AsError(ValidationError err);

// The value a validator accepted. It wraps the std::any so that nothing
// converts to it implicitly: std::expected cannot hold a type that is
// constructible from the expected itself (clang rejects the recursion).
struct Validated {
  Validated(std::in_place_t, std::any value) : Value(std::move(value)) {}
  std::any Value;
};

// Checks one value. On success the result is the accepted value; on failure
// an error carrying a ValidationError.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual errors::Result<Validated> Validate(const std::any& value) const = 0;
};

// The text held by value when it is a std::string, std::string_view or a
// non-null const char*; nullopt for any other value.
std::optional<std::string_view> TextOf(const std::any& value);

// Accepts the text of a UUID of versions 1 to 5 with the RFC 4122 variant,
// in either letter case, and nothing around it.
class UUIDStringValidator : public Validator {
 public:
  // "not a string" for a value that is not text; else ValidateString.
  errors::Result<Validated> Validate(const std::any& value) const override;
  // The text unchanged, or "not a valid UUID".
  errors::Result<std::string> ValidateString(std::string_view s) const;
};

std::unique_ptr<Validator> UUIDString();

}  // namespace validators
