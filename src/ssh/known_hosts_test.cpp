#include "ssh/known_hosts.h"

#include <gtest/gtest.h>

namespace ssh {
namespace {

const std::string kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHu6QnQ8A8Zeh4YAZF1dV8Vq7OzGdPgUlqZ4j3K7qXbR";

TEST(KnownHostsLineTest, MarkersHostsAndComments) {
  struct Case {
    std::string line, marker;
    std::vector<std::string> hosts;
    std::string comment;
  };
  const Case cases[] = {
      {"srv1 " + kKey, "", {"srv1"}, ""},
      {"\t srv1,[srv1]:2222,192.0.2.7\t" + kKey + "  two  words \r",
       "",
       {"srv1", "[srv1]:2222", "192.0.2.7"},
       "two  words"},
      {"@cert-authority *.example " + kKey + " ca", "@cert-authority", {"*.example"}, "ca"},
      {"@revoked * " + kKey, "@revoked", {"*"}, ""},
      {"|1|c2FsdA==|aGFzaA== " + kKey, "", {"|1|c2FsdA==|aGFzaA=="}, ""},
      {"a,,b " + kKey, "", {"a", "", "b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto l = ParseKnownHostsLine(c.line);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(l->Marker, c.marker);
    EXPECT_EQ(l->Hosts, c.hosts);
    EXPECT_EQ(l->Key.AuthorizedKey(), kKey);
    EXPECT_EQ(l->Comment, c.comment);
  }
}

TEST(KnownHostsLineTest, NoEntryAndBadLines) {
  for (std::string none : std::vector<std::string>{"", "   ", "# srv1 " + kKey, "  #x"}) {
    auto l = ParseKnownHostsLine(none);
    ASSERT_FALSE(l);
    EXPECT_TRUE(errors::Is(l.error(), ErrNoKnownHostsEntry())) << none;
  }
  for (std::string bad : std::vector<std::string>{
           "@trusted srv1 " + kKey,  // unknown marker
           "@revoked " + kKey,       // marker and no hosts
           "srv1 ssh-ed25519",       // no key
           "srv1",
           "srv1 ssh-rsa " + kKey.substr(12),  // type is not the blob's
           "srv1 ssh-ed25519 AAAA!!!",         // bad base64
       }) {
    auto l = ParseKnownHostsLine(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_FALSE(errors::Is(l.error(), ErrNoKnownHostsEntry())) << bad;
  }
  // Read without its key, a line keeps the key's faults for later.
  auto fields = ParseKnownHostsFields("srv1 ssh-rsa " + kKey.substr(12) + " c");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->KeyType, "ssh-rsa");
  EXPECT_TRUE(fields->Key.Empty());
  EXPECT_FALSE(KnownHostsKey(fields->KeyType, fields->KeyBlob));
  auto good = ParseKnownHostsFields("srv1 " + kKey);
  ASSERT_TRUE(good);
  auto key = KnownHostsKey(good->KeyType, good->KeyBlob);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->AuthorizedKey(), kKey);

  // Every truncation of a good line is read or refused, never a crash.
  const std::string line = "@cert-authority srv1,srv2 " + kKey + " comment";
  for (size_t n = 0; n <= line.size(); ++n) (void)ParseKnownHostsLine(line.substr(0, n));
}

}  // namespace
}  // namespace ssh
