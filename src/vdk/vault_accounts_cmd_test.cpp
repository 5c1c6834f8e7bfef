// The pure parts of the Active Directory and checkout commands: the account
// name the service looks up, the vault states that refuse a reveal, and a
// checked-out entry's row at a fixed time.
#include <gtest/gtest.h>

#include <chrono>

#include "apiclient/codec.h"
#include "testing/scoped_time_zone.h"
#include "vdk/ad_accounts.h"
#include "vdk/checkout_resources.h"

namespace vdk {
namespace {

using namespace std::chrono_literals;

// The rows fix the order of the rules. A backslash is looked at before an at sign, so "a@b\c" with
// domain "d" gives "c@d". The text before the backslash is kept, in its own spelling, only when it
// equals the domain under case folding; otherwise the given domain replaces it, as in "corp\alice"
// with "other". A second backslash ends the name, so "extra" is dropped.
TEST(NormalizeAccountName, BackslashAtAndPlainNames) {
  const std::string cases[][3] = {
      // account, domain, looked-up name
      {"alice", "corp.example", "alice@corp.example"},
      {"alice@other.example", "corp.example", "alice@other.example"},
      {"CORP.EXAMPLE\\alice", "corp.example", "alice@CORP.EXAMPLE"},
      {"corp\\alice", "other", "alice@other"},
      {"corp\\alice\\extra", "CORP", "alice@corp"},
      {"\\alice", "corp", "alice@corp"},
      {"corp\\", "corp", "@corp"},
      // Simple folding, one character for one: the sharp s is not "ss", the
      // Kelvin sign is K.
      {"STRASSE\\bob", "straße", "bob@straße"},
      {"STRAẞE\\bob", "straße", "bob@STRAẞE"},
      {"\u212Aorp\\bob", "korp", "bob@\u212Aorp"},
      {"a@b\\c", "d", "c@d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeAccountName(c[0], c[1]), c[2]) << c[0] << " " << c[1];
  }
}

// An absent field and an empty one differ: a missing username refuses, while an empty one with a
// status passes. The username is checked before the status detail, since the row lacking both
// reports the account information. A detail such as "rotating", which is neither pending nor a
// missing password, does not refuse.
TEST(CheckPasswordAvailable, RefusesMissingAccountsAndVaultStates) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "unable to reveal password, account information not available"},
      {R"({"account":{"id":"a1"}})",
       "unable to reveal password, account information not available"},
      {R"({"account":{"username":"bob"}})",
       "unable to reveal password, account status details not available"},
      {R"({"account":{"username":"bob","account_status_detail":"PENDING"}})",
       "unable to reveal password, account \"bob\" is in a pending state"},
      {R"({"account":{"username":"bob","account_status_detail":"MISSING_PASSWORD"}})",
       "unable to reveal password, account \"bob\" does not have a password"},
      {R"({"account":{"username":"bob","account_status_detail":"rotating"}})", ""},
      {R"({"account":{"username":"","account_status_detail":"ACTIVE"}})", ""},
  };
  for (const auto& [doc, want] : cases) {
    // A new entry for each row, so a field set by one document cannot carry over into the next.
    apiclient::ActiveDirectoryAccountEndUserList entry;
    ASSERT_TRUE(apiclient::Unmarshal(doc, entry));
    auto s = checkPasswordAvailable(entry);
    EXPECT_EQ(s ? "" : s.error().Message(), want) << doc;
  }
}

TEST(NewCheckedOutResourcesBase, LocalTimeAndTimeLeftAtAFixedClock) {
  // POSIX zone strings count hours west of UTC, so -5:30 means UTC+05:30: 14:07:09.9Z becomes
  // 19:37:09, with the fraction dropped, not rounded up.
  vdktest::ScopedTimeZone tz("<+0530>-5:30");
  apiclient::CheckedOutResourceByUserDetails entry;
  ASSERT_TRUE(apiclient::Unmarshal(
      R"({"resource_id":"r1","resource_type":"zdq_ad_account_password_login",
          "checkout_at":"2024-03-05T14:07:09.9Z","checkout_expiry_at":"2024-03-05T15:07:09Z"})",
      entry));
  const timestamp::Time expiry = entry.CheckoutExpiryAt;
  // A negative offset puts the clock after the expiry. Seconds are rounded to the nearest: 1.4 s
  // late reads 1s and 1.5 s late reads 2s. The exact moment of expiry still counts as valid.
  struct Case {
    std::chrono::milliseconds before_expiry;
    std::string status;
  } cases[] = {{90s, "Valid for 1m30s"},
               {0ms, "Valid for 0s"},
               {-1400ms, "Expired 1s ago"},
               {-1500ms, "Expired 2s ago"},
               {3723s, "Valid for 1h2m3s"}};
  for (const Case& c : cases) {
    const timestamp::Time now = expiry.Add(-c.before_expiry);
    auto base = newCheckedOutResourcesBase(entry, [&] { return now; });
    EXPECT_EQ(base.Status, c.status);
    EXPECT_EQ(base.ResourceID, "r1");
    EXPECT_EQ(base.ResourceType, "zdq_ad_account_password_login");
    EXPECT_EQ(base.CheckoutAtLocalTime, "2024-03-05T19:37:09+05:30");
  }
}

}  // namespace
}  // namespace vdk
