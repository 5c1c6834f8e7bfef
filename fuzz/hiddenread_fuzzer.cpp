// Feeds arbitrary bytes to the terminal prompter's two reads, as typed on a
// device that is not a terminal: the hidden line keeps only whole, valid
// UTF-8 characters within the cap (one character over at most), and the
// echoed line holds no line feed and stops after the part that crosses the
// cap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>

#include "terminal/terminal.h"
#include "text/utf8.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "hiddenread_fuzzer: %s\n", what);
  std::abort();
}

// The input in reads of varying sizes, the way a terminal hands bytes over.
class Typed : public terminal::ReadWriterWithFD {
 public:
  explicit Typed(std::string_view in) : in_(in) {}
  uintptr_t Fd() const override { return std::numeric_limits<int>::max(); }  // no terminal
  errors::Result<size_t> Read(const ctx::Context&, std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), in_.size(), size_t(1) + (calls_++ % 7)});
    std::copy_n(in_.data(), n, buf.data());
    in_.remove_prefix(n);
    return n;
  }
  errors::Status Write(std::string_view) override { return {}; }

 private:
  std::string_view in_;
  size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  terminal::ConsolePrompter hidden(std::make_shared<Typed>(in), slog::Logger());
  if (auto line = hidden.ReadNoEcho(ctx::Background())) {
    if (line->size() > terminal::kMaxLineBytes + 3) Fail("hidden line past the cap");
    std::string_view rest = *line;
    while (!rest.empty()) {
      const auto r = text::DecodeRune(rest);
      if (!r.valid) Fail("invalid UTF-8 kept");
      rest.remove_prefix(r.width);
    }
  }
  terminal::ConsolePrompter echoed(std::make_shared<Typed>(in), slog::Logger());
  if (auto line = echoed.ReadEcho(ctx::Background())) {
    if (line->find('\n') != std::string::npos) Fail("line feed kept");
    if (line->size() > terminal::kMaxLineBytes + terminal::kEchoBufferBytes) {
      Fail("echoed line past the cap");
    }
  }
  return 0;
}
