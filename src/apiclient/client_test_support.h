// Test support for the client's tests: a loopback HTTPS server and clients
// that trust it and allow its address.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "apiclient/client.h"
#include "rootcerts/rootcerts.h"
#include "testing/https_test_server.h"

namespace apiclient::testsupport {

class ServerTest : public ::testing::Test {
 protected:
  // A client of server_ in "None" mode, then the extra options.
  std::shared_ptr<APIClient> Client(std::vector<ConfigOption> extra = {}) {
    std::vector<ConfigOption> opts = {
        WithHost(server_.BaseURL()),
        WithTrustedDomainOverride("127.0.0.1"),
        WithTLSRootCAs(rootcerts::detail::LoadRoots(server_.CACertPEM())),
        WithNoAuthorization(),
        WithTelemetry(false),
    };
    for (auto& o : extra) opts.push_back(std::move(o));
    auto c = NewAPIClient(opts);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  }

  vdktest::HttpsTestServer server_;
};

}  // namespace apiclient::testsupport
