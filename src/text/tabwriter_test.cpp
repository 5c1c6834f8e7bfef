#include "text/tabwriter.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(AlignTabsTest, PadsEveryTabEndedCellToItsColumnBlock) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"table with trailing padding", "ID\tNAME\t\n1\tweb-1\t\n22\tdb\t\n",
       "ID    NAME     \n1     web-1    \n22    db       \n"},
      {"characters, not bytes, are counted", "caf\u00e9\tx\t\nab\ty\t\n",
       "caf\u00e9    x    \nab      y    \n"},
      {"text after the last tab is not padded", "a\tlast\nbbb\tz\n", "a      last\nbbb    z\n"},
      // A line without a tab ends the block: columns above and below it are
      // sized on their own.
      {"blocks end at a line without the column", "a\tb\t\n--\nlonger\tc\t\n",
       "a    b    \n--\nlonger    c    \n"},
      {"a second column block inside the first", "k\tv\t\nkk\t\nk\tvvv\t\n",
       "k     v    \nkk    \nk     vvv    \n"},
      {"empty cells still take the padding", "\t\t\n", "        \n"},
      {"no final line end", "a\tb", "a    b"},
      {"empty input", "", ""},
      {"an invalid byte counts as one", "\xff\tx\t\n", "\xff    x    \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(AlignTabs(c.in), c.want) << c.name;
}

TEST(AlignTabsTest, HonoursMinimumWidthAndPadCharacter) {
  EXPECT_EQ(AlignTabs("a\tb\t\n", {.MinWidth = 6, .Padding = 1, .PadChar = '.'}), "a.....b.....\n");
}

}  // namespace
}  // namespace text
