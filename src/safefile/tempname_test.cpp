#include "safefile/tempname.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "errors/syserr.h"

namespace safefile::detail {
namespace {

using ::testing::MatchesRegex;

TEST(Base32LowerTest, MatchesTheStandardVectorsInLowerCase) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (const auto& c : cases) {
    auto bytes = std::span(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size());
    EXPECT_EQ(Base32Lower(bytes), c.want) << c.in;
  }
  const unsigned char ten[kTempNameRandomBytes] = {0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(Base32Lower(ten), "7777777777777777");
}

TEST(TempNameTest, IsAHiddenRandomNameInTheCleanedTargetsDirectory) {
  const struct {
    const char* target;
    const char* pattern;
  } cases[] = {
      {"/a/b/state.json", R"(/a/b/\.sf-[a-z2-7]{16}\.tmp)"},
      {"/a//b/./x/../state.json/", R"(/a/b/\.sf-[a-z2-7]{16}\.tmp)"},
      {"state.json", R"(\.sf-[a-z2-7]{16}\.tmp)"},
      {"/state.json", R"(/\.sf-[a-z2-7]{16}\.tmp)"},
  };
  for (const auto& c : cases) {
    auto name = TempName(c.target);
    ASSERT_TRUE(name) << c.target;
    EXPECT_THAT(*name, MatchesRegex(c.pattern)) << c.target;
  }
  EXPECT_NE(*TempName("/a/x"), *TempName("/a/x"));
}

TEST(TempNameTest, RefusesAnEmptyTargetOrTheRootWithInvalidArgument) {
  for (const char* target : {"", "/", "//", "/.."}) {
    auto name = TempName(target);
    ASSERT_FALSE(name) << target;
    EXPECT_TRUE(errors::IsErrno(name.error(), EINVAL));
    EXPECT_EQ(name.error().Message(), "invalid argument");
  }
}

}  // namespace
}  // namespace safefile::detail
