// Feeds arbitrary text to the label-selector parser. A selector that parses
// must print as text that parses again to the same selector, and matching
// it against labels taken from the input must not fail.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "labels/labels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sel = labels::Parse(in);
  if (!sel) return 0;
  const std::string text = sel->String();
  auto again = labels::Parse(text);
  if (!again || again->String() != text) {
    std::fprintf(stderr, "labels_fuzzer: %.*s printed as %s, which does not read back\n",
                 static_cast<int>(in.size()), in.data(), text.c_str());
    std::abort();
  }
  std::map<std::string, std::string, std::less<>> set;
  for (const labels::Requirement& r : sel->Requirements()) {
    set[r.Key()] = r.Values().empty() ? "" : r.Values().front();
  }
  (void)sel->Matches(set);
  return 0;
}
