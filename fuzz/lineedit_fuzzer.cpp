// Feeds arbitrary keystrokes to the prompt line editor: whatever is typed,
// the line it keeps is valid UTF-8 made only of printable characters, never
// longer than the cap, and nothing is shown when echo is off.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/utf8.h"
#include "vdk/interaction/terminal.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "lineedit_fuzzer: %s\n", what);
  std::abort();
}

void Check(std::string_view typed, bool echo) {
  vdk::interaction::detail::LineEditor e;
  for (char c : typed) {
    if (e.done) break;
    const std::string shown = e.Feed(c, echo);
    if (!echo && !shown.empty()) Fail("echo without echo");
  }
  if (e.line.size() > vdk::interaction::kMaxLineBytes) Fail("line past the cap");
  std::string_view rest = e.line;
  while (!rest.empty()) {
    const auto r = text::DecodeRune(rest);
    if (!r.valid) Fail("invalid UTF-8 kept");
    if (!text::IsPrint(r.rune)) Fail("unprintable character kept");
    rest.remove_prefix(r.width);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  Check(typed, true);
  Check(typed, false);
  return 0;
}
