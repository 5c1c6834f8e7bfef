// Reads arbitrary bytes as ssh_config, writes what reads and passes
// validation, and reads that again: the second reading must succeed, write
// the same text and pass validation again. A writer whose text reads back
// otherwise would change the user's settings when a configuration is
// written out.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "errors/syserr.h"
#include "sshutils/conf/lexer.h"
#include "sshutils/conf/parser.h"
#include "sshutils/conf/validate.h"
#include "sshutils/conf/writer.h"

namespace {

using namespace sshutils::conf;

// Bytes outside printable ASCII as \xNN, so that a NUL or a control
// character in the report shows where it is.
std::string Visible(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n' || (c >= 0x20 && c < 0x7f && c != '\\')) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void Fail(std::string_view input, const char* what, std::string_view text) {
  std::fprintf(stderr, "sshconfig_roundtrip_fuzzer: %s for input\n%s\nwritten:\n%s\n", what,
               Visible(input).c_str(), Visible(text).c_str());
  std::abort();
}

// Include finds nothing: the round trip is about the writer, not the disk.
errors::Result<Config> Read(const std::string& text, bool keep) {
  auto opener = [](const std::string& path) -> errors::Result<std::string> {
    return errors::Fail(errors::PathErrno("open", path, ENOENT));
  };
  auto globber = [](const std::string& pattern,
                    const std::string&) -> errors::Result<std::vector<std::string>> {
    return std::vector<std::string>{pattern};
  };
  Lexer l = lexWithOpener(text, "cfg", opener, globber);
  return ParseItems(l, keep);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // This reader ends a value at any "#", where OpenSSH reads one inside a
  // word as part of it: such texts cannot come back whole (a known limit of
  // the reader, not of the writer), so they are not judged here.
  if (input.find('#') != std::string::npos) return 0;
  for (bool keep : {false, true}) {
    auto first = Read(input, keep);
    // Only a configuration that passes validation is ever written to a file.
    if (!first || !Validate(*first)) continue;
    const std::string text = String(*first);
    auto again = Read(text, keep);
    if (!again) Fail(input, "written text does not read back", text);
    if (String(*again) != text) Fail(input, "written text reads back as other settings", text);
    if (!Validate(*again))
      Fail(input, "written text reads back as settings that do not validate", text);
  }
  return 0;
}
