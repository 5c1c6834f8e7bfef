#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base64/base64.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "vdk/commands.h"

namespace vdk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Layer(const nlohmann::json& j) { return base64::EncodeURLPadded(j.dump()); }

TEST(EnrollmentTokenTest, DecodesBothLayersAndIgnoresOtherMembers) {
  const std::string inner = Layer({{"s", "s3cret"}, {"t", "acme"}, {"extra", 1}});
  auto t = parseClientEnrollmentToken(
      Layer({{"u", "https://acme.example.com"}, {"s", inner}, {"v", {1, 2}}}));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Secret, "s3cret");
  EXPECT_EQ(t->Team, "acme");
  EXPECT_EQ(t->URL, "https://acme.example.com");

  // Missing members read as empty.
  auto bare = parseClientEnrollmentToken(Layer({{"s", Layer({{"t", "acme"}})}}));
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->URL, "");
  EXPECT_EQ(bare->Secret, "");
}

TEST(EnrollmentTokenTest, MalformedTokensFailWithoutShowingTheirText) {
  std::string padded_inner;  // an inner layer whose text ends in padding
  for (std::string team = "a"; padded_inner.find('=') == std::string::npos; team += "a") {
    padded_inner = Layer({{"s", "s3cret"}, {"t", team}});
  }
  const std::string unpadded_inner = padded_inner.substr(0, padded_inner.find('='));
  struct Case {
    std::string name, token, err;
  } const cases[] = {
      {"inner layer unpadded", Layer({{"s", unpadded_inner}}), "illegal base64 data at input byte"},
      {"standard alphabet", "+/8=", "illegal base64 data at input byte 0"},
      {"not JSON", base64::EncodeURLPadded("s3cret-not-json"),
       "invalid enrollment token: malformed JSON at byte"},
      {"inner not JSON", Layer({{"s", base64::EncodeURLPadded("{\"s\":\"s3cret")}}),
       "invalid enrollment token: malformed JSON at byte"},
      {"not an object", Layer({"s3cret"}), "invalid enrollment token: not a JSON object"},
      {"member of another type", Layer({{"s", Layer({{"s", 5}})}}),
       "invalid enrollment token: member \"s\" is not a string"},
      {"empty", "", "invalid enrollment token: malformed JSON at byte 1"},
      // The decoder throws another kind of error for a number too large.
      {"number out of range", base64::EncodeURLPadded("1e8333"),
       "invalid enrollment token: number out of range"},
      {"inner number out of range",
       Layer({{"s", base64::EncodeURLPadded("{\"s\":\"s3cret\",\"t\":1e999}")}}),
       "invalid enrollment token: number out of range"},
  };
  for (const Case& c : cases) {
    auto t = parseClientEnrollmentToken(c.token);
    ASSERT_FALSE(t) << c.name;
    EXPECT_THAT(t.error().Message(), HasSubstr(c.err)) << c.name;
    EXPECT_THAT(t.error().Message(), Not(HasSubstr("s3cret"))) << c.name;
  }
}

TEST(EnrollmentTokenTest, AFileIsTrimmedAndAMissingOneFails) {
  vdktest::TempDir tmp;
  const auto path = tmp.Path() / "token";
  vdktest::WriteFile(path, "\n\t " + Layer({{"s", Layer({{"s", "x"}, {"t", "acme"}})}}) + " \r\n");
  auto t = loadEnrollmentToken(path.string());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Team, "acme");
  auto missing = loadEnrollmentToken((tmp.Path() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace vdk
