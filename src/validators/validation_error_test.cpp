#include "validators/validation_error.h"

#include <gtest/gtest.h>

namespace validators {
namespace {

std::string MessageOf(const errors::Result<Validated>& r) {
  if (r) return "<accepted>";
  auto ve = errors::Cast<ValidationError>(r.error());
  if (!ve) return "<not a ValidationError: " + r.error().Message() + ">";
  EXPECT_EQ(r.error().Message(), ve->Error());
  return ve->Message;
}

TEST(ValidationError, ErrorMessageGluesFieldOnlyWhenBothAreSet) {
  ValidationError e = NewValidationError("required");
  EXPECT_EQ(e.ErrorMessage(), "required");
  e.SetField("name");
  EXPECT_EQ(e.ErrorMessage(), "name: required\n");
  ValidationError field_only;
  field_only.SetField("name");
  EXPECT_EQ(field_only.ErrorMessage(), "");
}

TEST(ValidationError, ErrorRendersOneNestedLevelBehindTheParentsField) {
  ValidationError inner = NewValidationError("required");
  inner.SetField("name");
  ValidationError deeper = NewValidationError("hidden");
  deeper.SetField("x");
  inner.AddError(deeper);
  ValidationError spec;
  spec.SetField("spec");
  spec.AddError(inner);
  EXPECT_EQ(spec.Error(), "specname: required\n");

  MultiValidationError flat = spec.Flatten();
  ASSERT_EQ(flat.Errors().size(), 2u);
  EXPECT_EQ(flat.Errors()[0].Path, "/name");
  EXPECT_EQ(flat.Errors()[1].Path, "/name/x");
}

TEST(ValidationError, FlattenEscapesPointerSegmentsAndKeepsPreOrder) {
  ValidationError leaf = NewValidationError("%s", "bad");
  leaf.SetField("b/c");
  ValidationError mid;
  mid.SetField("a");
  mid.AddError(leaf);
  ValidationError tilde = NewValidationError("odd %d", 7);
  tilde.SetField("~/");
  mid.AddError(tilde);
  ValidationError unnamed = NewValidationError("top");
  ValidationError root;
  root.AddError(mid);
  root.AddError(unnamed);

  MultiValidationError flat = root.Flatten();
  ASSERT_EQ(flat.Errors().size(), 3u);
  EXPECT_EQ(flat.Errors()[0].String(), "/a/b~1c: bad\n");
  EXPECT_EQ(flat.Errors()[1].String(), "/a/~0~1: odd 7\n");
  // An empty field still adds an (empty) segment.
  EXPECT_EQ(flat.Errors()[2].String(), "/: top\n");
  EXPECT_EQ(flat.Error(), "Validation Errors: \n/a/b~1c: bad\n/a/~0~1: odd 7\n/: top\n");
  EXPECT_EQ(MultiValidationError{}.Error(), "Validation Errors: \n");
}

TEST(UUIDStringValidator, AcceptsVersionsOneToFiveInEitherCaseUnchanged) {
  auto v = UUIDString();
  for (std::string s :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "00000000-0000-1000-8000-000000000000", "ffffffff-ffff-5fff-bfff-ffffffffffff"}) {
    auto r = v->Validate(s);
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(std::any_cast<std::string>(r->Value), s);
  }
  EXPECT_TRUE(v->Validate(std::string_view("0f8fad5b-d9cb-469f-a165-70867728950e")));
  EXPECT_TRUE(v->Validate("0f8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST(UUIDStringValidator, RefusesOtherTextsAsNotAValidUUID) {
  auto v = UUIDString();
  for (const std::string& s : std::vector<std::string>{
           "", "00000000-0000-0000-0000-000000000000",
           "0f8fad5b-d9cb-669f-a165-70867728950e",  // version 6
           "0f8fad5b-d9cb-769f-a165-70867728950e", "0f8fad5b-d9cb-869f-a165-70867728950e",
           "0f8fad5b-d9cb-469f-c165-70867728950e",  // variant c
           "0f8fad5b-d9cb-469f-a165-70867728950e\n", " 0f8fad5b-d9cb-469f-a165-70867728950e",
           "{0f8fad5b-d9cb-469f-a165-70867728950e}",
           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e",
           "0f8fad5b-d9cb-469f-a165-70867728950g",
           std::string("0f8fad5b-d9cb-469f-a165-70867728950e\0", 37)}) {
    EXPECT_EQ(MessageOf(v->Validate(s)), "not a valid UUID") << s;
  }
}

TEST(UUIDStringValidator, RefusesValuesThatAreNotText) {
  auto v = UUIDString();
  EXPECT_EQ(MessageOf(v->Validate(42)), "not a string");
  EXPECT_EQ(MessageOf(v->Validate(std::any())), "not a string");
  EXPECT_EQ(MessageOf(v->Validate(static_cast<const char*>(nullptr))), "not a string");
}

}  // namespace
}  // namespace validators
