// A command on a remote host under client trust forwarding, run through the
// real program against a forwarding peer that shares no code with ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "clienttrustforwarding/client/python_peer.h"
#include "cmd/vdk/run_vdk.h"
#include "testing/temp_dir.h"

namespace {

using clienttrustforwarding::client::PythonPeer;

// No account of its own: the peer's account is borrowed for the run and
// nothing is written.
TEST(ForwardingTest, ListTeamsShowsThePeersAccount) {
  if (!PythonPeer::Available()) GTEST_SKIP() << "python3-grpcio is not installed";
  vdktest::TempDir home, run;
  const auto sock = run.Path() / "fwd.sock";
  PythonPeer peer(sock, {{"team",
                          {{"id", "11111111-1111-4111-8111-111111111111"},
                           {"name", "acme"},
                           {"user", "ann"},
                           {"url", "https://acme.example.com/v1"}}},
                         {"token", "py-token"}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  vdktest::Ran r =
      vdktest::RunVdk({"list-teams", "-o", "json"},
                      {.home = home.Path().string(),
                       .vars = {{"VDK_AUTH_SOCK", sock.string()}, {"VDK_KEYRING", "noop"}}});
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << r.out;
  ASSERT_TRUE(out.is_array()) << r.out;
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(out[0]["team"], "acme");
  EXPECT_EQ(out[0]["url"], "https://acme.example.com/v1");
  EXPECT_EQ(out[0]["id"], "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(out[0]["username"], "ann");
  EXPECT_EQ(peer.Calls(), std::vector<std::string>{"RequestTeamInfo "});
  EXPECT_FALSE(std::filesystem::exists(home.Path() / "Library" / "Application Support" / "Vardeko" /
                                       "state.json"));
}

}  // namespace
