// The properties every generated-record fuzz target checks: the two ways of
// reading (straight from the text, and through the parsed value) agree on
// every input, and whatever reads without error must write, read back and
// write again to the same bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apiclient/codec.h"
#include "apiclient/fieldview.h"

namespace fuzzutil {

// Everything v holds, and what it writes (or why it cannot be written).
template <class T>
std::string Exact(const T& v) {
  apiclient::FieldValue view;
  if (const apiclient::Codec* c = apiclient::CodecFor<T>(); c->view) c->view(&v, view);
  auto written = apiclient::Marshal(v);
  return apiclient::ExactText(view) + "\n" +
         (written ? *written : "cannot write: " + written.error().Message());
}

inline std::string StatusText(const errors::Status& s) {
  return s ? std::string("ok") : "error: " + s.error().Message();
}

[[noreturn]] inline void Differ(const char* what, std::string_view text, const std::string& a,
                                const std::string& b) {
  std::fprintf(stderr, "%s for %.*s\n%s\n%s\n", what, static_cast<int>(text.size()), text.data(),
               a.c_str(), b.c_str());
  std::abort();
}

// Reads text into a copy of start by Unmarshal and by the tree path alone:
// the same answer and the same record. Text the direct path reads must be
// text the tree path reads to the same record.
template <class T>
void SamePaths(std::string_view text, const T& start) {
  T by_tree = start;
  T by_unmarshal = start;
  const std::string tree_status = StatusText(apiclient::detail::UnmarshalByTree(text, by_tree));
  const std::string status = StatusText(apiclient::Unmarshal(text, by_unmarshal));
  if (status != tree_status) Differ("answers differ", text, status, tree_status);
  const std::string want = Exact(by_tree);
  if (const std::string got = Exact(by_unmarshal); got != want) {
    Differ("records differ", text, got, want);
  }
  T direct = start;
  if (!apiclient::detail::DecodeText(text, apiclient::CodecFor<T>(), &direct)) return;
  if (tree_status != "ok") Differ("direct read takes what the tree refuses", text, "", tree_status);
  if (const std::string got = Exact(direct); got != want) {
    Differ("direct read differs", text, got, want);
  }
}

// Checks the properties for `text` read as T; aborts when one does not hold.
// `out`, when given, receives the record read (untouched when reading fails).
template <class T>
void RoundTrip(std::string_view text, T* out = nullptr) {
  SamePaths(text, T{});
  T first;
  if (!apiclient::Unmarshal(text, first)) return;
  // Read again over what it read: values merged or replaced alike.
  SamePaths(text, first);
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
