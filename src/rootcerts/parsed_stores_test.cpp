#include "rootcerts/parsed_stores.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/test_ca.h"

namespace {

using rootcerts::detail::ParsedStores;

// Store texts of one root each, of nearly one size (their signatures may
// differ by a byte or two).
class ParsedStoresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"a", "b", "c", "d"}) texts_.push_back(vdktest::TestCA(name).CertPEM());
  }
  static const std::string& Text(char name) { return texts_[static_cast<size_t>(name - 'a')]; }

  // The parses that reading these texts in one call of its own costs.
  static int ParsesOf(ParsedStores& stores, std::string_view names) {
    const int before = stores.Parses();
    ParsedStores::Call call(stores);
    for (char n : names) EXPECT_EQ(call.Certificates(Text(n)).size(), 1u) << n;
    return stores.Parses() - before;
  }

  static inline std::vector<std::string> texts_;
};

// A store heavier than the whole bound (a large file, or a folder of many
// files) is not parsed again by the next call, until a later call reads
// something else.
TEST_F(ParsedStoresTest, WhatTheLatestCallReadStaysKeptWhateverItWeighs) {
  ParsedStores stores(1);
  EXPECT_EQ(ParsesOf(stores, "abc"), 3);
  EXPECT_EQ(ParsesOf(stores, "abc"), 0);
  EXPECT_EQ(ParsesOf(stores, "cab"), 0);
  EXPECT_EQ(ParsesOf(stores, "d"), 1);
  EXPECT_EQ(ParsesOf(stores, "a"), 1) << "an older text outlived the bound";
}

TEST_F(ParsedStoresTest, OlderTextsAreDroppedLeastRecentlyUsedFirst) {
  ParsedStores probe;
  ParsesOf(probe, "a");
  // Room for three of the texts, not four.
  ParsedStores stores(probe.HeldBytes() * 7 / 2);
  EXPECT_EQ(ParsesOf(stores, "abc"), 3);
  EXPECT_EQ(ParsesOf(stores, "a"), 0);
  EXPECT_EQ(ParsesOf(stores, "d"), 1);  // drops b, the least recently used
  EXPECT_LE(stores.HeldBytes(), probe.HeldBytes() * 7 / 2);
  EXPECT_EQ(ParsesOf(stores, "acd"), 0);
  EXPECT_EQ(ParsesOf(stores, "b"), 1);
}

// Calls of several threads: what one is reading is not dropped under it by
// another's new texts.
TEST_F(ParsedStoresTest, ALiveCallsTextsAreNotDroppedByAnotherCall) {
  ParsedStores stores(1);
  {
    ParsedStores::Call first(stores);
    first.Certificates(Text('a'));
    EXPECT_EQ(ParsesOf(stores, "bc"), 2);
    const int parses = stores.Parses();
    first.Certificates(Text('a'));
    EXPECT_EQ(stores.Parses(), parses);
  }
  // Once the first call has ended, its text is as old as any.
  EXPECT_EQ(ParsesOf(stores, "d"), 1);
  EXPECT_EQ(ParsesOf(stores, "a"), 1);
}

TEST_F(ParsedStoresTest, ConcurrentCallsParseEachTextOnce) {
  ParsedStores stores;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ParsesOf(stores, "abcd"); });
  }
  EXPECT_EQ(stores.Parses(), 4);
}

}  // namespace
