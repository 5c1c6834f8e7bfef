#include "local/pki/pki.h"

#include <gtest/gtest.h>

#include "local/pki/fake_store.h"

namespace local::pki {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(NewTest, PicksTheBucketOfTheMode) {
  auto store = std::make_shared<FakeStore>();
  EXPECT_EQ(New(store, GatherModeServer).Bucket(), "broker_host_credentials");
  EXPECT_EQ(New(store, GatherModeGateway).Bucket(), "gateway_host_credentials");
  EXPECT_EQ(New(store, GatherModeClient).Bucket(), "unsupported");
  EXPECT_EQ(New(store, GatherMode{7}).Bucket(), "unsupported");
}

TEST(LoadCredentialsTest, ReadsKeyAndCertificateOfEachMode) {
  auto store = std::make_shared<FakeStore>();
  ASSERT_TRUE(store->Set("broker_host_credentials", "broker_host_key", "bk"));
  ASSERT_TRUE(store->Set("broker_host_credentials", "broker_host_cert", "bc"));
  ASSERT_TRUE(store->Set("gateway_host_credentials", "gateway_host_key", "gk"));
  ASSERT_TRUE(store->Set("gateway_host_credentials", "gateway_host_cert", "gc"));

  auto server = New(store, GatherModeServer).LoadCredentials(GatherModeServer);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  ASSERT_TRUE(server->has_value());
  EXPECT_EQ((*server)->Key, B("bk"));
  EXPECT_EQ((*server)->Certificate, B("bc"));

  auto gateway = New(store, GatherModeGateway).LoadCredentials(GatherModeGateway);
  ASSERT_TRUE(gateway.has_value() && gateway->has_value());
  EXPECT_EQ((*gateway)->Key, B("gk"));
  EXPECT_EQ((*gateway)->Certificate, B("gc"));
}

TEST(LoadCredentialsTest, MissingBucketOrEmptyKeyIsNoCredentials) {
  auto store = std::make_shared<FakeStore>();
  auto none = New(store, GatherModeGateway).LoadCredentials(GatherModeGateway);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // A present bucket whose key entry is empty: the certificate is not read.
  ASSERT_TRUE(store->Set("gateway_host_credentials", "gateway_host_key", ""));
  int before = store->Gets();
  auto empty = New(store, GatherModeGateway).LoadCredentials(GatherModeGateway);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(store->Gets() - before, 1);
}

TEST(LoadCredentialsTest, Failures) {
  auto store = std::make_shared<FakeStore>();
  ASSERT_TRUE(store->Set("gateway_host_credentials", "gateway_host_key", "gk"));
  auto loader = New(store, GatherModeGateway);

  auto no_cert = loader.LoadCredentials(GatherModeGateway);
  ASSERT_FALSE(no_cert.has_value());
  EXPECT_EQ(no_cert.error().Message(), "host cert is not set");

  auto unsupported = loader.LoadCredentials(GatherModeClient);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().Message(),
            "unsupported device gathering mode for ensuring host credentials exist");

  errors::Error broken = errors::New("database is locked");
  store->FailWith(broken);
  auto failed = loader.LoadCredentials(GatherModeGateway);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), broken);  // returned unchanged
}

TEST(ErrNoDBBucketTest, IsOneValueWithItsText) {
  EXPECT_EQ(ErrNoDBBucket(), ErrNoDBBucket());
  EXPECT_EQ(ErrNoDBBucket().Message(), "Unable to get DB Bucket!");
}

}  // namespace
}  // namespace local::pki
