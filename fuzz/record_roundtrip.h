// The property every generated-record fuzz target checks: whatever reads
// without error must write, read back and write again to the same bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apiclient/codec.h"

namespace fuzzutil {

// Checks the property for `text` read as T; aborts when it does not hold.
// `out`, when given, receives the record read (untouched when reading fails).
template <class T>
void RoundTrip(std::string_view text, T* out = nullptr) {
  T first;
  if (!apiclient::Unmarshal(text, first)) return;
  if (out) *out = first;
  auto written = apiclient::Marshal(first);
  if (!written) return;  // an empty one-of, a time out of range
  T second;
  auto again = apiclient::Unmarshal(*written, second);
  if (!again) {
    std::fprintf(stderr, "written text does not read back: %s\n%s\n", written->c_str(),
                 again.error().Message().c_str());
    std::abort();
  }
  auto rewritten = apiclient::Marshal(second);
  if (!rewritten || *rewritten != *written) {
    std::fprintf(stderr, "not stable:\n%s\n%s\n", written->c_str(),
                 rewritten ? rewritten->c_str() : rewritten.error().Message().c_str());
    std::abort();
  }
}

}  // namespace fuzzutil
