#include "apiclient/reveal_privilege.h"

#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"

namespace apiclient {
namespace {

TEST(HasRevealPasswordPrivilege, OnlyAManagedServerRevealContainerWithTheFlagTrue) {
  struct Case {
    const char* method;
    bool grants;
  };
  auto server = [](const char* privileges) {
    return std::string(R"({"identity":"root","details":{"_type":"encrypted_ssh_password",)") +
           R"("server_id":"s","privileges":)" + privileges + "}}";
  };
  const std::string reveal_true =
      R"({"privilege_type":"reveal_password","privilege_value":{"_type":"reveal_password","reveal_password":true}})";
  const std::string cases[][2] = {
      {server(("[" + reveal_true + "]").c_str()), "1"},
      // The record name selects the same slot.
      {server(
           R"([{"privilege_type":"reveal_password","privilege_value":{"_type":"SecurityPolicyRevealPasswordPrivilege","reveal_password":true}}])"),
       "1"},
      // Found after other containers.
      {server(
           (R"([{"privilege_type":"rotate_password","privilege_value":{"_type":"rotate_password","rotate_password":true}},)" +
            reveal_true + "]")
               .c_str()),
       "1"},
      {server(
           R"([{"privilege_type":"reveal_password","privilege_value":{"_type":"reveal_password","reveal_password":false}}])"),
       "0"},
      // The value's kind decides the slot: rotate is not reveal.
      {server(
           R"([{"privilege_type":"reveal_password","privilege_value":{"_type":"rotate_password","reveal_password":true}}])"),
       "0"},
      // The container's kind must be reveal_password exactly.
      {server(
           R"([{"privilege_type":"rotate_password","privilege_value":{"_type":"reveal_password","reveal_password":true}}])"),
       "0"},
      {server(
           R"([{"privilege_type":"REVEAL_PASSWORD","privilege_value":{"_type":"reveal_password","reveal_password":true}}])"),
       "0"},
      {server(R"([{"privilege_value":{"_type":"reveal_password","reveal_password":true}}])"), "0"},
      // A value kept in Unknown never counts.
      {server(
           R"([{"privilege_type":"reveal_password","privilege_value":{"_type":"Reveal_password","reveal_password":true}}])"),
       "0"},
      {server(R"([{"privilege_type":"reveal_password"}])"), "0"},
      {server("[]"), "0"},
      {R"({"details":{"_type":"ad_password"}})", "0"},
      {R"({"identity":"root"})", "0"},
      // Other details grant nothing here, whatever they hold.
      {R"({"details":{"_type":"database_account","privileges":[)" + reveal_true + "]}}", "0"},
      {R"({"details":{"_type":"unknown_kind","privileges":[)" + reveal_true + "]}}", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    UserAccessMethod m;
    ASSERT_TRUE(Unmarshal(c[0], m));
    EXPECT_EQ(HasRevealPasswordPrivilege(m), c[1] == "1");
  }
}

}  // namespace
}  // namespace apiclient
