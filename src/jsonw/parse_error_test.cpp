/*
 * Provokes exceptions from nlohmann::json and compares what ParseErrorText makes of them with
 * exact strings, so tag, position and input echo are checked at once.
 */
#include "jsonw/parse_error.h"

#include <gtest/gtest.h>

namespace jsonw {
namespace {

// One chain of calls raises all three sorts: parse for bad syntax, at for a missing key, get for a
// wrong type.
std::string TextOf(const std::string& doc) {
  try {
    (void)nlohmann::json::parse(doc).at("k").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return ParseErrorText(e);
  }
  return "parsed";
}

TEST(ParseErrorTextTest, KeepsThePositionAndDropsTheTagAndWhatWasRead) {
  // Columns count from 1: the second line of the cut document has 20 characters, hence column 21.
  const struct {
    std::string doc, want;
  } cases[] = {
      {"",
       "line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"{\n  \"k\": \"v1::c2VjcmV0",
       "line 2, column 21: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"{\"k\": \"\xff\"}",
       "line 1, column 8: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte"},
      {"{\"k\": 1",
       "line 1, column 8: syntax error while parsing object - unexpected end of "
       "input; expected '}'"},
      {"{\"k\": 1}", "type must be string, but is number"},
      {"{}", "key 'k' not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextOf(c.doc), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace jsonw
