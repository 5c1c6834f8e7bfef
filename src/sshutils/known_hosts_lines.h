// The line walk shared by the known_hosts reader and writer: lines end at
// "\n", a "\r" before it is dropped, and a last line without "\n" counts.
// Line numbers count from 1 over all lines.
#pragma once

#include <string_view>

namespace sshutils::detail {

template <class F>
void ForEachLine(std::string_view data, F&& fn) {
  int number = 0;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    std::string_view line = data.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    fn(line, ++number);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace sshutils::detail
