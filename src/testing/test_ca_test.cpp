#include "testing/test_ca.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <string>

#include "testing/openssl_ptr.h"

namespace vdktest {
namespace {

using detail::ParseCertPEM;
using detail::ParseKeyPEM;
using detail::X509Ptr;

using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, detail::OpenSSLDeleter<X509_STORE_CTX_free>>;

// Verifies cert against ca for the given purpose (X509_PURPOSE_SSL_SERVER,
// ...). Returns the verification error code, X509_V_OK when it chains.
int Verify(const std::string& ca_pem, const std::string& cert_pem, int purpose) {
  X509Ptr ca = ParseCertPEM(ca_pem);
  X509Ptr cert = ParseCertPEM(cert_pem);
  EXPECT_TRUE(ca && cert);
  if (!ca || !cert) return -1;
  detail::X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca.get());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TestCATest, CACertificateIsAValidSelfSignedCA) {
  TestCA ca;
  X509Ptr cert = ParseCertPEM(ca.CertPEM());
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(Verify(ca.CertPEM(), ca.CertPEM(), X509_PURPOSE_ANY), X509_V_OK);
  // Valid now, with an hour of slack for clocks behind ours.
  time_t now = time(nullptr);
  time_t an_hour_ago = now - 3500;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &an_hour_ago), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert.get()), &now), 0);
}

TEST(TestCATest, ServerCertificateChainsAndCoversItsNames) {
  TestCA ca;
  CertAndKey leaf = ca.IssueServer({"localhost", "127.0.0.1", "::1", "svc.test"});
  X509Ptr cert = ParseCertPEM(leaf.cert_pem);
  ASSERT_TRUE(cert);
  detail::EvpPkeyPtr key = ParseKeyPEM(leaf.key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_THAT(leaf.key_pem, ::testing::StartsWith("-----BEGIN PRIVATE KEY-----"));

  EXPECT_EQ(Verify(ca.CertPEM(), leaf.cert_pem, X509_PURPOSE_SSL_SERVER), X509_V_OK);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "svc.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "other.test", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 0);
  // serverAuth only.
  EXPECT_NE(Verify(ca.CertPEM(), leaf.cert_pem, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
}

TEST(TestCATest, ClientCertificateIsForClientAuthOnly) {
  TestCA ca;
  CertAndKey client = ca.IssueClient("alice");
  X509Ptr cert = ParseCertPEM(client.cert_pem);
  ASSERT_TRUE(cert);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "alice");
  EXPECT_EQ(Verify(ca.CertPEM(), client.cert_pem, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  EXPECT_NE(Verify(ca.CertPEM(), client.cert_pem, X509_PURPOSE_SSL_SERVER), X509_V_OK);
}

TEST(TestCATest, CertificatesOfAnotherCADoNotChain) {
  TestCA ca, other;
  EXPECT_EQ(Verify(other.CertPEM(), ca.IssueServer().cert_pem, X509_PURPOSE_SSL_SERVER),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

}  // namespace
}  // namespace vdktest
