#include "errors/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace errors {
namespace {

const Error& ErrA() {
  static const Error e = New("a failed");
  return e;
}
const Error& ErrB() {
  static const Error e = New("b failed");
  return e;
}

struct HTTPError {
  int status;
  std::string body;
  std::string Error() const { return "http " + std::to_string(status) + ": " + body; }
};

struct OtherError {
  std::string Error() const { return "other"; }
};

TEST(ErrorsTest, NilErrorIsFalseAndRendersNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.IsNil());
  EXPECT_EQ(e.Message(), "<nil>");
  EXPECT_TRUE(e.Causes().empty());
}

TEST(ErrorsTest, SentinelsCompareByIdentityNotText) {
  Error same_text = New("a failed");
  EXPECT_TRUE(Is(ErrA(), ErrA()));
  EXPECT_FALSE(Is(same_text, ErrA()));
  EXPECT_EQ(same_text.Message(), ErrA().Message());
}

TEST(ErrorsTest, ErrorfWrapsAndKeepsTheCauseReachable) {
  Error e = Errorf("creating client: %w", ErrA());
  EXPECT_EQ(e.Message(), "creating client: a failed");
  EXPECT_TRUE(Is(e, ErrA()));
  EXPECT_FALSE(Is(e, ErrB()));
  Error outer = Errorf("step %d: %w", 3, e);
  EXPECT_EQ(outer.Message(), "step 3: creating client: a failed");
  EXPECT_TRUE(Is(outer, ErrA()));
}

TEST(ErrorsTest, TwoCausesStayReachableForIsAndAs) {
  Error typed = Make(HTTPError{404, "nope"});
  Error e = Errorf("%w: while handling %w", ErrA(), Errorf("decode: %w", typed));
  EXPECT_EQ(e.Message(), "a failed: while handling decode: http 404: nope");
  EXPECT_EQ(e.Causes().size(), 2u);
  EXPECT_TRUE(Is(e, ErrA()));
  EXPECT_TRUE(Is(e, typed));
  auto http = As<HTTPError>(e);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status, 404);
  EXPECT_EQ(As<OtherError>(e), nullptr);
}

TEST(ErrorsTest, AsSearchesDepthFirstInCauseOrder) {
  Error first = Make(HTTPError{500, "first"});
  Error second = Make(HTTPError{401, "second"});
  Error e = Errorf("%w / %w", Errorf("inner: %w", first), second);
  EXPECT_EQ(As<HTTPError>(e)->status, 500);
}

TEST(ErrorsTest, CastTestsOnlyTheErrorItself) {
  Error typed = Make(HTTPError{403, "forbidden"});
  EXPECT_NE(Cast<HTTPError>(typed), nullptr);
  EXPECT_EQ(Cast<HTTPError>(Errorf("x: %w", typed)), nullptr);
  EXPECT_EQ(Cast<HTTPError>(Error()), nullptr);
}

TEST(ErrorsTest, PercentVOfAnErrorDoesNotWrap) {
  Error e = Errorf("logged: %v", ErrA());
  EXPECT_EQ(e.Message(), "logged: a failed");
  EXPECT_FALSE(Is(e, ErrA()));
}

TEST(ErrorsTest, WrappingNilIsShownNotHidden) {
  Error e = Errorf("x: %w", Error());
  EXPECT_EQ(e.Message(), "x: %!w(<nil>)");
  EXPECT_TRUE(e.Causes().empty());
}

TEST(ErrorsTest, WrappingANonErrorIsShownNotHidden) {
  // As Go writes it: %w of anything but an error is a bad verb, not a cause.
  Error e = Errorf("x: %w and %w", std::string("text"), ErrA());
  EXPECT_EQ(e.Message(), "x: %!w(string=text) and a failed");
  ASSERT_EQ(e.Causes().size(), 1u);
  EXPECT_TRUE(Is(e, ErrA()));
  EXPECT_EQ(Errorf("%d%% %w", 5).Message(), "5% %!w(MISSING)");
}

TEST(ErrorsTest, IndexedWrapKeepsTheCause) {
  Error e = Errorf("%[1]w", ErrA());
  EXPECT_EQ(e.Message(), "a failed");
  EXPECT_TRUE(Is(e, ErrA()));
  Error two = Errorf("%[2]w: reading %[1]s (%[2]v, %[2]w)", std::string("cfg"), ErrB());
  EXPECT_EQ(two.Message(), "b failed: reading cfg (b failed, b failed)");
  ASSERT_EQ(two.Causes().size(), 1u);  // named twice, wrapped once
  EXPECT_TRUE(Is(two, ErrB()));
  EXPECT_EQ(Errorf("%[3]w", ErrA()).Message(), "%!w(BADINDEX)");
}

// Rendered while static objects are constructed, before main.
const std::string kNilMessageBeforeMain = Error().Message();

TEST(ErrorsTest, NilRendersWhileStaticObjectsAreMade) { EXPECT_EQ(kNilMessageBeforeMain, "<nil>"); }

TEST(ErrorsTest, NilCausesAreDropped) {
  Error e = MakeWithMessage(OtherError{}, "typed", {Error(), ErrA(), Error()});
  ASSERT_EQ(e.Causes().size(), 1u);
  EXPECT_EQ(e.Causes()[0], ErrA());
  EXPECT_TRUE(Wrap("w", {Error()}).Causes().empty());
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(ErrA(), Error()));
  EXPECT_FALSE(Is(Error(), ErrA()));
}

TEST(ErrorsTest, JoinSkipsNilAndKeepsEveryCause) {
  EXPECT_TRUE(Join({Error(), Error()}).IsNil());
  Error j = Join({ErrA(), Error(), ErrB()});
  EXPECT_EQ(j.Message(), "a failed; b failed");
  EXPECT_TRUE(Is(j, ErrA()));
  EXPECT_TRUE(Is(j, ErrB()));
}

TEST(ErrorsTest, MakeWithMessageAndCausesChainsThroughPayloads) {
  Error e = MakeWithMessage(OtherError{}, "custom text", {ErrB()});
  EXPECT_EQ(e.Message(), "custom text");
  EXPECT_TRUE(Is(e, ErrB()));
  EXPECT_NE(Cast<OtherError>(e), nullptr);
}

TEST(ErrorsTest, ResultCarriesAValueOrAnError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Errorf("odd value %d", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd value 3");
}

}  // namespace
}  // namespace errors
