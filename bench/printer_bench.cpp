// The server listing's output path for a large team: converting 10,000
// generated server records to the client's Server, and printing them as
// the default table and as JSON (written to memory, not a terminal).
#include <benchmark/benchmark.h>

#include "apiclient/codec.h"
#include "client/sdk/server.h"
#include "text/sprintf.h"
#include "vdk/printer/printer.h"

namespace {

constexpr int kPrintedServers = 10000;

std::vector<apiclient::Server> GeneratedServers() {
  std::vector<apiclient::Server> out(kPrintedServers);
  for (int i = 0; i < kPrintedServers; ++i) {
    std::string json = text::Sprintf(
        R"({"team_name":"acme","id":"srv-%d","project_name":"project-%d",)"
        R"("hostname":"web-%d.example.com","alt_names":["web-%d","10.0.%d.%d"],)"
        R"("access_address":"10.0.%d.%d","os":"Ubuntu 22.04","os_type":"linux",)"
        R"("services":["ssh"],"vdkd_version":"1.118.1","registered_at":"2024-03-05T14:07:09Z",)"
        R"("last_seen":"2024-03-06T08:00:00Z","cloud_provider":"aws","state":"ACTIVE",)"
        R"("managed":true,"labels":{"env":"prod"},"instance_id":"i-%d",)"
        R"("instance_details":{"_type":"aws","account_id":"123","availability_zone":"eu-1a",)"
        R"("instance_id":"i-%d"}})",
        i, i % 20, i, i, i / 256, i % 256, i / 256, i % 256, i, i);
    (void)apiclient::Unmarshal(json, out[i]);
  }
  return out;
}

std::vector<std::shared_ptr<client::sdk::Server>> Converted() {
  std::vector<std::shared_ptr<client::sdk::Server>> out;
  for (auto& s : GeneratedServers()) {
    out.push_back(std::make_shared<client::sdk::Server>(client::sdk::NewServerFromZDQServer(s)));
  }
  return out;
}

void BM_ConvertServers(benchmark::State& state) {
  const std::vector<apiclient::Server> generated = GeneratedServers();
  for (auto _ : state) {
    std::vector<client::sdk::Server> out;
    out.reserve(generated.size());
    for (const auto& s : generated) out.push_back(client::sdk::NewServerFromZDQServer(s));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kPrintedServers);
}
BENCHMARK(BM_ConvertServers)->Unit(benchmark::kMillisecond);

void PrintServers(benchmark::State& state, const char* format) {
  const auto servers = Converted();
  cli::App app;
  cli::Command cmd{.Name = "list"};
  cmd.Flags = vdk::flag::OutputFlags();
  cli::Context ctx(&app, &cmd, nullptr);
  (void)ctx.Set("output", format);
  size_t bytes = 0;
  auto p =
      vdk::printer::Printer::New(&ctx, {"hostname", "id", "project_name", "alt_names", "labels",
                                        "instance_details", "last_seen"})
          .WithWriters([&](std::string_view s) { bytes += s.size(); }, [](std::string_view) {});
  for (auto _ : state) {
    if (auto st = p.Print(servers); !st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kPrintedServers);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_PrintServersTable(benchmark::State& state) { PrintServers(state, "default"); }
BENCHMARK(BM_PrintServersTable)->Unit(benchmark::kMillisecond);

void BM_PrintServersJSON(benchmark::State& state) { PrintServers(state, "json"); }
BENCHMARK(BM_PrintServersJSON)->Unit(benchmark::kMillisecond);

}  // namespace
