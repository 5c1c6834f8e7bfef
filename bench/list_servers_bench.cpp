// `vdk list-servers` for a team of 10,000 servers, inside one process: the
// service's answer fetched over loopback HTTPS, decoded and kept to the
// active and recently seen servers (RecentServers), sorted as the command
// sorts them, and printed as the default table into memory. Besides time
// it reports how much resident memory one listing adds at its peak
// (peak_MiB; the test server's copy of the answer included).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "apiclient/configuration.h"
#include "bench_memory.h"
#include "client/sdk/client.h"
#include "client/sdk/request.h"
#include "client/sdk/server_filter.h"
#include "rootcerts/rootcerts.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "text/sprintf.h"
#include "vdk/flag/flag.h"
#include "vdk/printer/printer.h"
#include "vdk/server_cmds.h"

namespace {

constexpr int kServers = 10000;

std::string Answer() {
  std::string body = R"({"list":[)";
  for (int i = 0; i < kServers; ++i) {
    if (i) body += ',';
    // Scattered over projects and names so the sort has work to do; every
    // tenth server inactive and long unseen, so the filter drops it.
    const int n = (i * 7919) % kServers;
    body += text::Sprintf(
        R"({"team_name":"acme","id":"srv-%d","project_name":"project-%d",)"
        R"("hostname":"web-%d.example.com","alt_names":["web-%d","10.0.%d.%d"],)"
        R"("access_address":"10.0.%d.%d","os":"Ubuntu 22.04","os_type":"linux",)"
        R"("services":["ssh"],"vdkd_version":"1.118.1","registered_at":"2024-03-05T14:07:09Z",)"
        R"("last_seen":"2024-03-06T08:00:00Z","cloud_provider":"aws","state":"%s",)"
        R"("managed":true,"labels":{"env":"prod"},"instance_id":"i-%d"})",
        n, n % 20, n, n, n / 256, n % 256, n / 256, n % 256, i % 10 ? "ACTIVE" : "STOPPED", n);
  }
  return body + "]}";
}

void BM_ListServers10000(benchmark::State& state) {
  vdktest::HttpsTestServer server;
  static const std::string body = Answer();
  server.Server().Get("/v1/teams/acme/servers", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(body, "application/json");
  });
  server.Start();
  // The listing's own requests trust the test CA through the file.
  vdktest::ScopedEnv roots("SSL_CERT_FILE", server.CACertFile().string());
  client::sdk::Options opts;
  opts.TLSUseBundledCAs = false;
  auto made = client::sdk::NewTeamClient(
      "acme", server.BaseURL() + "/v1",
      {client::sdk::WithTokenSource(client::sdk::NewStaticTokenSource("tok"))}, opts);
  if (!made) return state.SkipWithError(made.error().Message().c_str());
  auto rc = std::dynamic_pointer_cast<client::sdk::remoteClient>(*made);
  rc->zdqClientFactory = client::sdk::NewZDQClientFactory(
      rc->url,
      {apiclient::WithTeam("acme"), apiclient::WithOAuth2TokenSource(rc->tokenSource),
       apiclient::WithTLSRootCAs(rootcerts::detail::LoadRoots(server.CACertPEM()))},
      opts);

  cli::App app;
  cli::Command cmd{.Name = "list-servers"};
  cmd.Flags = vdk::flag::OutputFlags();
  cli::Context cc(&app, &cmd, nullptr);
  size_t bytes = 0;
  const auto printer =
      vdk::printer::Printer::New(&cc,
                                 {"hostname", "os_type", "project_name", "id", "access_address"})
          .WithWriters([&](std::string_view s) { bytes += s.size(); }, [](std::string_view) {});

  double peak_mib = -1;
  size_t listed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vdkbench::ResetPeak();
    const double before = vdkbench::StatusBytes("VmRSS:");
    state.ResumeTiming();
    auto servers = rc->RecentServers({}, client::sdk::ServerFilter{});
    if (!servers) return state.SkipWithError(servers.error().Message().c_str());
    std::stable_sort(servers->begin(), servers->end(),
                     [](const auto& a, const auto& b) { return vdk::defaultSorter(*a, *b); });
    if (auto st = printer.Print(*servers); !st) {
      return state.SkipWithError(st.error().Message().c_str());
    }
    state.PauseTiming();
    const double peak = vdkbench::StatusBytes("VmHWM:");
    if (before >= 0 && peak >= 0) peak_mib = std::max(peak_mib, (peak - before) / (1 << 20));
    listed = servers->size();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kServers);
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["answer_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["table_MiB"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations()) / (1 << 20);
  state.counters["peak_MiB"] = peak_mib;
}
BENCHMARK(BM_ListServers10000)->Unit(benchmark::kMillisecond);

}  // namespace
