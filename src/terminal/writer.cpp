#include "terminal/writer.h"

#include <unistd.h>

#include <cstdio>
#include <ostream>

#include "errors/syserr.h"
#include "sysfd/sysfd.h"
#include "terminal/terminal.h"
#include "text/format_each.h"
#include "text/text.h"
#include "urlparse/redact.h"

namespace terminal {

namespace {

std::string EscapeOperand(std::string_view s) { return text::EscapeNonGraphic(s); }

}  // namespace

std::string Escape(std::string_view outside) { return text::EscapeNonGraphic(outside); }

std::string EscapeLayout(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

SafeText SafeText::OneLine(std::string_view outside) {
  return SafeText(EscapeLayout(Escape(outside)));
}

SafeText SafeText::Format(OwnText format, std::span<const text::Arg> args) {
  return SafeText(text::FormatEach(format.View(), args, &EscapeOperand));
}

SafeText AlignTabs(const SafeText& t, const text::TabOptions& opts) {
  return SafeText::Of(text::AlignTabs(t.String(), opts));
}

Writer Writer::On(std::shared_ptr<ReadWriterWithFD> device) {
  return Writer([device = std::move(device)](std::string_view s) { return device->Write(s); });
}

Writer Writer::On(std::ostream& os) {
  return Writer([&os](std::string_view s) -> errors::Status {
    os << s;
    os.flush();
    return {};
  });
}

Writer Writer::Masking() const {
  return Writer(
      [sink = sink_](std::string_view s) { return sink(urlparse::RedactUserInfoInText(s)); });
}

namespace {

// Standard error's own bytes, after stdio's buffered ones.
errors::Status WriteStderr(std::string_view s) {
  std::fflush(stdout);
  std::fflush(stderr);
  const auto r = sysfd::WriteAll(STDERR_FILENO, s);
  if (r.err != 0) return errors::Fail(errors::PathErrno("write", "/dev/stderr", r.err));
  return {};
}

}  // namespace

const Writer& Stderr() {
  static const Writer w = Writer(WriteStderr).Masking();
  return w;
}

}  // namespace terminal
