// Feeds arbitrary bytes to the configuration reader. A text either reads or
// fails with an error value; what reads prints to a text that reads back
// and prints the same (the printer's layout is stable and keeps every
// comment), decoding it into a record never crashes, and setting a key
// gives a text that reads back, holds the value and stays put when the same
// key is set again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/parse.h"
#include "settings/settings.h"

namespace {

[[noreturn]] void Fail(std::string_view input, const char* what) {
  std::fprintf(stderr, "settings_fuzzer: %s for input %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

struct Section {
  settings::String S;
  settings::Bool B;
  settings::Int64 I;
  settings::StringSlice L;
  void Bind(settings::Binder& b) {
    b.Key("s", S);
    b.Key("b", B);
    b.Key("i", I);
    b.Key("l", L);
  }
};

struct Root {
  Section A;
  settings::String Top;
  void Bind(settings::Binder& b) {
    b.Section("a", A);
    b.Key("top", Top);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto file = settings::Parse(input);
  if (!file) {
    (void)file.error().Message();
    return 0;
  }
  const std::string printed = settings::Print(*file);
  auto again = settings::Parse(printed);
  if (!again) Fail(input, "printed text does not read back");
  if (settings::Print(*again) != printed) Fail(input, "printing is not stable");
  Root r;
  auto st = settings::SettingsCodec::New().Decode(&r, "fuzz.conf", input);
  if (!st) (void)st.error().Message();

  // The input itself is the value: any bytes must survive quoting.
  const std::string value(input.substr(0, 64));
  auto edited = settings::EditText(input, "a", "s", value);
  if (!edited) {
    (void)edited.error().Message();  // an odd item in a matching block
    return 0;
  }
  if (!settings::Parse(*edited)) Fail(input, "edited text does not read back");
  auto twice = settings::EditText(*edited, "a", "s", value);
  if (!twice || *twice != *edited) Fail(input, "setting the same value again changed the text");
  Root after;
  if (auto g = settings::SettingsCodec::New().Decode(&after, "fuzz.conf", *edited);
      g && after.A.S.Value() != value) {
    Fail(input, "the edited key does not hold the value");
  }
  return 0;
}
