// Table-driven checks shared by the tests of the generated records: read a
// JSON text, compare the error and what is written back.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "apiclient/codec.h"

namespace apiclient::testutil {

// How an unset required time is written.
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// What Written gives for a one-of, or a record holding one, that holds
// nothing to write.
inline constexpr const char* kNoDataWritten =
    "!no data present in any oneOf schemas or Unknown; this should be unreachable";

struct Golden {
  const char* input;
  const char* error;    // reading error, or its start followed by '*'; empty for success
  const char* written;  // Marshal afterwards; "!" followed by the error text when it fails
};

inline std::string ErrorText(const errors::Status& st) {
  return st.has_value() ? std::string() : st.error().Message();
}

template <class T>
std::string Written(const T& v) {
  auto out = Marshal(v);
  return out ? *out : "!" + out.error().Message();
}

inline void ExpectMessage(const std::string& got, std::string want) {
  if (want.ends_with('*')) {
    want.pop_back();
    EXPECT_EQ(got.substr(0, want.size()), want);
  } else {
    EXPECT_EQ(got, want);
  }
}

template <class T>
T CheckGolden(const Golden& g) {
  SCOPED_TRACE(g.input);
  T v{};
  ExpectMessage(ErrorText(Unmarshal(g.input, v)), g.error);
  EXPECT_EQ(Written(v), g.written);
  return v;
}

// Like CheckGolden for input whose reading must fail: error "*" alone
// accepts any failure, and written "*" leaves what is written unchecked.
template <class T>
void CheckFailing(const Golden& g) {
  SCOPED_TRACE(g.input);
  T v{};
  const std::string err = ErrorText(Unmarshal(g.input, v));
  EXPECT_FALSE(err.empty());
  if (std::string_view(g.error) != "*") ExpectMessage(err, g.error);
  if (std::string_view(g.written) != "*") {
    EXPECT_EQ(Written(v), g.written);
  }
}

// Reads a realistic answer, writes it (every key comes back with its value
// and nothing else), reads that again and checks it writes the same bytes;
// returns the record read the second time.
template <class T>
T ReadWriteRead(const std::string& text) {
  T first, second;
  EXPECT_TRUE(Unmarshal(text, first).has_value()) << text;
  auto written = Marshal(first);
  EXPECT_TRUE(written.has_value()) << written.error().Message();
  if (!written) return second;
  EXPECT_EQ(nlohmann::json::parse(*written), nlohmann::json::parse(text));
  EXPECT_TRUE(Unmarshal(*written, second).has_value());
  EXPECT_EQ(Marshal(second).value_or(""), *written);
  return second;
}

// Pages of a listing whose one optional "list" tells a missing or null list
// (absent, written as {}) from an empty one (present, written as []).
template <class... Page>
void CheckOptionalListPages() {
  const Golden cases[] = {
      {"{}", "", "{}"},
      {R"({"list":null})", "", "{}"},
      {R"({"list":[]})", "", R"({"list":[]})"},
  };
  for (const Golden& g : cases) {
    const bool present = std::string(g.written) != "{}";
    const bool has[] = {CheckGolden<Page>(g).HasList()...};
    for (bool h : has) EXPECT_EQ(h, present) << g.input;
  }
}

// The member a one-of holds after reading: the variant that
// GetActualInstance reports (named from `names`, in member order), then
// "Unknown" when that is set; "" when nothing is.
template <class T, size_t N>
std::string Held(const T& v, const char* const (&names)[N]) {
  auto inst = v.GetActualInstance();
  static_assert(std::variant_size_v<decltype(inst)> == N + 1);
  std::string out = inst.index() == 0 ? "" : names[inst.index() - 1];
  if (v.Unknown) out += out.empty() ? "Unknown" : "+Unknown";
  return out;
}

}  // namespace apiclient::testutil
