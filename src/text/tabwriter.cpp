#include "text/tabwriter.h"

#include <algorithm>
#include <vector>

#include "text/utf8.h"

namespace text {

std::string AlignTabs(std::string_view in, const TabOptions& opts) {
  struct Line {
    std::vector<std::string_view> cells;  // tab-terminated cells
    std::string_view rest;                // text after the last tab
    bool newline = false;
  };
  std::vector<Line> lines;
  while (!in.empty()) {
    Line line;
    size_t end = in.find('\n');
    std::string_view text = in.substr(0, end);
    line.newline = end != std::string_view::npos;
    in.remove_prefix(line.newline ? end + 1 : in.size());
    for (size_t tab; (tab = text.find('\t')) != std::string_view::npos;) {
      line.cells.push_back(text.substr(0, tab));
      text.remove_prefix(tab + 1);
    }
    line.rest = text;
    lines.push_back(std::move(line));
  }

  // widths[i][c]: the width of column c in line i's block. Blocks of column
  // c+1 nest inside those of column c, so each column is grouped alone.
  std::vector<std::vector<size_t>> widths(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) widths[i].resize(lines[i].cells.size());
  size_t columns = 0;
  for (const Line& l : lines) columns = std::max(columns, l.cells.size());
  for (size_t c = 0; c < columns; ++c) {
    for (size_t i = 0; i < lines.size();) {
      if (lines[i].cells.size() <= c) {
        ++i;
        continue;
      }
      size_t j = i;
      size_t widest = 0;
      for (; j < lines.size() && lines[j].cells.size() > c; ++j) {
        widest = std::max(widest, RuneCount(lines[j].cells[c]));
      }
      size_t width = std::max(widest + opts.Padding, opts.MinWidth);
      for (size_t k = i; k < j; ++k) widths[k][c] = width;
      i = j;
    }
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    for (size_t c = 0; c < l.cells.size(); ++c) {
      out += l.cells[c];
      out.append(widths[i][c] - RuneCount(l.cells[c]), opts.PadChar);
    }
    out += l.rest;
    if (l.newline) out += '\n';
  }
  return out;
}

}  // namespace text
