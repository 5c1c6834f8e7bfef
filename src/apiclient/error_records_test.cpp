#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/errors.h"

namespace apiclient {
namespace {

TEST(ErrorRecords, TheFirstKeyIsNottypeExceptInTwoRecords) {
  const char* body = R"({"type":"t","nottype":"n","code":400,"message":"m"})";
  BadRequestResponse bad;
  ASSERT_TRUE(Unmarshal(body, bad));
  EXPECT_EQ(bad.GetNottype(), "n");
  EXPECT_EQ(bad.GetCode(), 400);
  EXPECT_EQ(bad.GetMessage(), "m");
  EXPECT_EQ(*bad.MarshalJSON(), R"({"code":400,"message":"m","nottype":"n"})");

  InternalServerErrorResponse internal;
  ASSERT_TRUE(Unmarshal(body, internal));
  EXPECT_EQ(internal.GetType(), "t");
  EXPECT_EQ(*internal.MarshalJSON(), R"({"code":400,"message":"m","type":"t"})");

  TooManyRequestsResponse many;
  ASSERT_TRUE(Unmarshal(R"({"Type":"x"})", many));
  EXPECT_EQ(many.GetType(), "x");
}

TEST(ErrorRecords, AbsentFieldsAreLeftOut) {
  UnauthorizedAccessResponse r;
  EXPECT_EQ(*r.MarshalJSON(), "{}");
  EXPECT_EQ(r.GetCode(), 0);
  EXPECT_FALSE(r.GetCodeOk().second);
  EXPECT_FALSE(r.HasMessage());
  ASSERT_TRUE(Unmarshal(R"({"Message":"no","extra":{"a":1}})", r));
  EXPECT_EQ(r.GetMessage(), "no");
  EXPECT_EQ(*r.MarshalJSON(), R"({"message":"no"})");

  for (auto text : {R"({"code":"400"})", R"({"code":4294967296})", R"({"message":1})"}) {
    NotFoundResponse nf;
    EXPECT_FALSE(Unmarshal(text, nf).has_value()) << text;
  }
  EXPECT_EQ(*ConflictResponse().SetCode(409).MarshalJSON(), R"({"code":409})");
  EXPECT_EQ(*ForbiddenUAMResponse().SetNottype("").MarshalJSON(), R"({"nottype":""})");
  EXPECT_EQ(*PreconditionFailedResponse().SetMessage("<m>").MarshalJSON(),
            R"({"message":"\u003cm\u003e"})");
}

TEST(NamedObject, IdIsAlwaysWritten) {
  NamedObject o;
  EXPECT_EQ(*o.MarshalJSON(), R"({"id":""})");
  EXPECT_EQ(&o.SetName(""), &o);
  EXPECT_EQ(*o.MarshalJSON(), R"({"id":"","name":""})");
  o.SetType(NamedObjectType("resource_group")).SetMissing(false);
  EXPECT_EQ(*o.MarshalJSON(), R"({"id":"","missing":false,"name":"","type":"resource_group"})");

  NamedObject read;
  ASSERT_TRUE(Unmarshal(R"({"id":"p1","type":"Server","name":null})", read));
  EXPECT_EQ(read.GetId(), "p1");
  EXPECT_FALSE(read.HasName());
  EXPECT_EQ(read.GetType().Value(), "Server");
  EXPECT_FALSE(read.GetType().IsValid());
  EXPECT_FALSE(Unmarshal(R"({"type":3})", read).has_value());
}

TEST(NamedObjectType, TableInSchemaOrder) {
  ASSERT_EQ(AllowedNamedObjectTypeEnumValues.size(), 22u);
  EXPECT_EQ(AllowedNamedObjectTypeEnumValues.front(), "user");
  EXPECT_EQ(AllowedNamedObjectTypeEnumValues[10], "vemo_account");
  EXPECT_EQ(AllowedNamedObjectTypeEnumValues.back(), "assignment");
  EXPECT_TRUE(NamedObjectType("vemo_account").IsValid());
  EXPECT_FALSE(NamedObjectType("Vemo_account").IsValid());
}

}  // namespace
}  // namespace apiclient
