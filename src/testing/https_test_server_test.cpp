#include "testing/https_test_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/files.h"
#include "testing/openssl_ptr.h"
#include "testing/temp_dir.h"

namespace vdktest {
namespace {

void AddHandlers(HttpsTestServer& server) {
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/octet-stream");
  });
}

// A client that trusts only the CA in ca_file and checks the host name.
std::unique_ptr<httplib::SSLClient> Client(int port, const std::filesystem::path& ca_file,
                                           const CertAndKey* identity = nullptr) {
  std::unique_ptr<httplib::SSLClient> client;
  if (identity != nullptr) {
    detail::X509Ptr cert = detail::ParseCertPEM(identity->cert_pem);
    detail::EvpPkeyPtr key = detail::ParseKeyPEM(identity->key_pem);
    EXPECT_TRUE(cert && key);
    // The client context takes its own references.
    client = std::make_unique<httplib::SSLClient>("127.0.0.1", port, cert.get(), key.get());
  } else {
    client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  }
  client->set_ca_cert_path(ca_file.c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(10);
  return client;
}

TEST(HttpsTestServerTest, ServesClientsThatTrustItsCA) {
  HttpsTestServer server;
  AddHandlers(server);
  ASSERT_NO_FATAL_FAILURE(server.Start());
  ASSERT_GT(server.Port(), 0);
  EXPECT_EQ(server.BaseURL(), "https://127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(ReadFile(server.CACertFile()), server.CACertPEM());

  auto client = Client(server.Port(), server.CACertFile());
  auto got = client->Get("/hello");
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");

  std::string payload(100000, 'x');
  auto echoed = client->Post("/echo", payload, "application/octet-stream");
  ASSERT_TRUE(echoed) << httplib::to_string(echoed.error());
  EXPECT_EQ(echoed->body, payload);
}

TEST(HttpsTestServerTest, ClientsThatDoNotTrustItsCAFailVerification) {
  HttpsTestServer server;
  AddHandlers(server);
  ASSERT_NO_FATAL_FAILURE(server.Start());

  TempDir dir;
  TestCA other;
  WriteFile(dir.Path() / "other.pem", other.CertPEM());
  auto got = Client(server.Port(), dir.Path() / "other.pem")->Get("/hello");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), httplib::Error::SSLServerVerification);
}

TEST(HttpsTestServerTest, CertificateCoversOnlyTheNamesAskedFor) {
  HttpsTestServer::Options options;
  options.names = {"localhost"};
  HttpsTestServer server(options);
  AddHandlers(server);
  ASSERT_NO_FATAL_FAILURE(server.Start());
  // Trusted CA, but the certificate does not name 127.0.0.1.
  auto got = Client(server.Port(), server.CACertFile())->Get("/hello");
  EXPECT_FALSE(got);
}

TEST(HttpsTestServerTest, MutualTLSAcceptsOnlyClientsWithACertificateOfItsCA) {
  HttpsTestServer::Options options;
  options.require_client_cert = true;
  HttpsTestServer server(options);
  AddHandlers(server);
  ASSERT_NO_FATAL_FAILURE(server.Start());

  CertAndKey good = server.IssueClientCert("client");
  TestCA other;
  CertAndKey foreign = other.IssueClient("client");
  struct Case {
    const char* name;
    const CertAndKey* identity;
    bool accepted;
  };
  Case cases[] = {
      {"certificate from the server's CA", &good, true},
      {"no certificate", nullptr, false},
      {"certificate from another CA", &foreign, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Client(server.Port(), server.CACertFile(), c.identity)->Get("/hello");
    if (c.accepted) {
      ASSERT_TRUE(got) << httplib::to_string(got.error());
      EXPECT_EQ(got->body, "hello");
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(HttpsTestServerTest, StopsPromptlyWhenNeverUsedOrStoppedTwice) {
  HttpsTestServer unused;  // never started: destruction must not hang
  HttpsTestServer server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  server.Stop();
  server.Stop();
}

}  // namespace
}  // namespace vdktest
