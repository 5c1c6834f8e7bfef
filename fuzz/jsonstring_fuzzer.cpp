// Feeds arbitrary bytes to the JSON string escaper, with and without HTML
// escapes. The output must be one JSON string that a separate parser
// (nlohmann) reads back as the input, each byte that is not part of valid
// UTF-8 turned into U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jsonw/escape.h"
#include "text/utf8.h"

namespace {

[[noreturn]] void Fail(const std::string& out, const char* what) {
  std::fprintf(stderr, "jsonstring_fuzzer: %s; output %s\n", what, out.c_str());
  std::abort();
}

// The input as a reader of the escaped text sees it.
std::string WithReplacementCharacters(std::string_view s) {
  std::string want;
  for (size_t i = 0; i < s.size();) {
    const text::DecodedRune r = text::DecodeRune(s.substr(i));
    if (r.valid) {
      want.append(s.substr(i, r.width));
    } else {
      text::AppendRune(want, text::kRuneError);
    }
    i += r.width;
  }
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string want = WithReplacementCharacters(input);
  for (bool html : {true, false}) {
    std::string out;
    jsonw::AppendString(out, input, html);
    nlohmann::json parsed;
    try {
      parsed = nlohmann::json::parse(out);
    } catch (const nlohmann::json::exception& e) {
      Fail(out, e.what());
    }
    if (!parsed.is_string()) Fail(out, "not a JSON string");
    if (parsed.get_ref<const std::string&>() != want) Fail(out, "read back differently");
    if (html && out.find_first_of("<>&") != std::string::npos) Fail(out, "HTML character left");
  }
  return 0;
}
