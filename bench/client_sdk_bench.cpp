// Start-up costs of the REST client on `vdk ssh`'s path: making a team
// client (its RSA-2048 key dominates) and one JSON request round trip to a
// loopback HTTPS service through the shared HTTP client.
#include <benchmark/benchmark.h>

#include "client/sdk/client.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"

namespace {

void BM_NewTeamClient(benchmark::State& state) {
  client::sdk::Options opts;
  for (auto _ : state) {
    auto rc = client::sdk::NewTeamClient(
        "acme", "https://api.example/v1",
        {client::sdk::WithTokenSource(client::sdk::NewStaticTokenSource("t"))}, opts);
    if (!rc) state.SkipWithError(rc.error().Message().c_str());
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_NewTeamClient)->Unit(benchmark::kMillisecond);

void BM_RequestRoundTrip(benchmark::State& state) {
  vdktest::HttpsTestServer server;
  server.Server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"list":[{"name":"a"}]})", "application/json");
  });
  server.Start();
  vdktest::ScopedEnv cert("SSL_CERT_FILE", server.CACertFile().string());
  auto made = client::sdk::New(client::sdk::NewStaticTokenSource("t"), server.BaseURL() + "/v1",
                               client::sdk::Options{});
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  auto rc = std::dynamic_pointer_cast<client::sdk::remoteClient>(*made);
  client::sdk::ResultTarget into{true, [](const nlohmann::json&) -> errors::Status { return {}; }};
  for (auto _ : state) {
    auto req = rc->relativeRequest({}, "POST", "/resolve", nlohmann::json{{"name", "web-1"}});
    auto st = rc->executeRequestWithContext({}, *req, &into);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
