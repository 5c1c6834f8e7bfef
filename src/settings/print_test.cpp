#include <gtest/gtest.h>

#include <string>

#include "base64/base64.h"
#include "settings/parse.h"

namespace settings {
namespace {

std::string Reprint(std::string_view text) {
  auto f = Parse(text);
  if (!f) return "error: " + f.error().Message();
  return Print(*f);
}

// A text already in the printer's layout comes back byte for byte.
TEST(PrintTest, CanonicalTextPrintsUnchanged) {
  const std::string canonical =
      "# vdk settings\n"
      "\n"
      "root = 1\n"
      "\n"
      "# the ssh road\n"
      "section \"ssh\" { # inline\n"
      "  port_forward_method = \"netcat\" # trailing\n"
      "  allow_rsa_sha1_keys = true\n"
      "  // lead of a\n"
      "  a = 0x1F\n"
      "\n"
      "  keys = [\"a\", \"b\"]\n"
      "  more = [\n"
      "    # first\n"
      "    \"x\", // behind x\n"
      "    <<EOF\n"
      "heredoc body\n"
      "EOF\n"
      "    ,\n"
      "    {\n"
      "      n = 1\n"
      "    },\n"
      "  ]\n"
      "  doc = <<-END\n"
      "    indented\n"
      "    END\n"
      "  /* closing\n"
      "     words */\n"
      "}\n"
      "\n"
      "when \"darwin\" {\n"
      "  anything = [1, {}]\n"
      "}\n"
      "section rdp {}\n"
      "\n"
      "# the end";
  EXPECT_EQ(Reprint(canonical), canonical);
}

TEST(PrintTest, LayoutIsNormalisedOnceAndStaysPut) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Indentation, spacing and alignment of "=" in a run; runs end at a
      // blank line or a comment line.
      {"section   ssh{\n\tenable=true\n  \"long_key\"   =  \"v\"\n\n b = 2\n# c\n bb = 3}",
       "section ssh {\n  enable     = true\n  \"long_key\" = \"v\"\n\n  b = 2\n  # c\n  bb = 3\n}"},
      // Several blank lines become one; blank lines at the start and end of
      // a block go.
      {"\n\n\na = 1\n\n\n\nb = 2\nsection x {\n\n  c = 3\n\n}\n\n",
       "a = 1\n\nb = 2\nsection x {\n  c = 3\n}"},
      // CR LF reads as LF; items on one line go on lines of their own.
      {"a = 1\r\nb = { c = 1, d = 2 }\r\n", "a = 1\nb = {\n  c = 1\n  d = 2\n}"},
      // Comments in odd places move above their item, none is lost.
      {"a /* k */ = /* v */ 1", "/* k */\n/* v */\na = 1"},
      {"x = [ \"a\" , # c\n \"b\" ]", "x = [\n  \"a\", # c\n  \"b\",\n]"},
      // A comment behind a heredoc cannot share the closing marker's line.
      {"a = <<EOF\nx\nEOF\n, # c\nb = 1", "a = <<EOF\nx\nEOF\n# c\nb = 1"},
      // A comment behind the comma that ends an item moves below it, where
      // it is read back above the next item: the "=" run ends there.
      {"t=\"\"#\n,#\nrd=\"\"", "t = \"\" #\n#\nrd = \"\""},
      // Carriage returns before a line break go with it, in comments and
      // heredocs too, or the printed text would read back otherwise.
      {"# a\r\r\nb = <<EOF\nx\r\r\nEOF\r\n/* c\r\r\n*/", "# a\nb = <<EOF\nx\nEOF\n/* c\n*/"},
      // The JSON form prints in the configuration language.
      {"{\"section\": {\"ssh\": {\"k\": \"\\u00e9\\/\"}}}",
       "\"section\" \"ssh\" {\n  \"k\" = \"é/\"\n}"},
  };
  for (const Case& c : cases) {
    const std::string once = Reprint(c.in);
    EXPECT_EQ(once, c.want) << c.in;
    EXPECT_EQ(Reprint(once), once) << c.in;
  }
}

// A text the fuzzer found: lone carriage returns inside comments and
// values, a NUL and bytes that are not UTF-8 among comments of both kinds.
TEST(PrintTest, PrintingWhatWasPrintedGivesTheSameText) {
  const std::string in = *base64::DecodeStd(
      "Ly8vKy9lb24gcmRwIGv/IyBiCgkJIHJoZW4gPSBbMSMgaAoKIyMgCiPFaCAgdCA9YiAKI+QKIz1zZWMNCi8qPFANdD0g"
      "WzEjIGgKCiMjGQojxWh6IA0KLyo8UA0gIHQgPWIgCtYuxg0AI+QKIz0KI34KpSClKi8jxWj/CiPFaP8gIDAKI3RgCgoj"
      "IGgKCixdLy8bAAAANAAAAAw=");
  const std::string once = Reprint(in);
  ASSERT_FALSE(once.starts_with("error: ")) << once;
  EXPECT_EQ(Reprint(once), once);
}

}  // namespace
}  // namespace settings
