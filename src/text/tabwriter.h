// Elastic tabstops for plain-text tables: cells end with a tab, lines with
// a line feed, and the cells of one column are padded to a common width so
// the columns line up. The listing printer and the access-method prompt lay
// out their tables with it. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

struct TabOptions {
  size_t MinWidth = 0;  // smallest column width, padding included
  size_t Padding = 4;   // added to the widest cell of a column
  char PadChar = ' ';
};

// Aligns text made of lines ("\n"-terminated, the last one may not be) of
// tab-terminated cells. A column block is a run of adjacent lines that all
// have a tab-terminated cell in that column; its width is its widest cell,
// counted in characters (an invalid UTF-8 byte counts as one), plus
// Padding, and at least MinWidth. Each tab-terminated cell is written
// followed by PadChar up to that width, so a line keeps trailing padding
// when its last cell was tab-terminated; text after a line's last tab is
// written as it is. Never fails.
std::string AlignTabs(std::string_view in, const TabOptions& opts = {});

}  // namespace text
