// Feeds arbitrary text as a server record (the shape the service and the
// resolution cache hand to the printer) and prints it in every form. The
// table and description text, escaped, must carry no control byte but tab
// and line feed, whatever the record holds; the JSON form must read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/sdk/server.h"
#include "vdk/printer/printer.h"

namespace {

void Check(bool ok, const char* what, std::string_view out) {
  if (ok) return;
  std::fprintf(stderr, "printer_fuzzer: %s:\n%.*s\n", what, static_cast<int>(out.size()),
               out.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<client::sdk::Server> servers(1);
  if (!servers[0].UnmarshalJSON(in)) return 0;
  servers[0].Selection.SetRef(&servers[0]);
  (void)servers[0].Get("instance_details.instance_id");

  static cli::App app;
  static cli::Command cmd = [] {
    cli::Command c{.Name = "list"};
    c.Flags = vdk::flag::OutputFlags();
    return c;
  }();
  for (const char* format : {"default", "describe", "json"}) {
    cli::Context ctx(&app, &cmd, nullptr);
    (void)ctx.Set("output", format);
    std::string out;
    auto p = vdk::printer::Printer::New(
                 &ctx, vdk::printer::Mapper().Fields(client::sdk::Server::Descriptor()).Names())
                 .WithWriters([&](std::string_view s) { out += s; }, [](std::string_view) {});
    if (!p.Print(servers)) continue;  // a time outside the years 0 to 9999
    if (std::string_view(format) == "json") {
      Check(!nlohmann::json::parse(out, nullptr, false).is_discarded(), "JSON does not read", out);
      continue;
    }
    for (unsigned char c : out) {
      Check(c >= 0x20 || c == '\t' || c == '\n', "raw control byte in escaped output", out);
      Check(c != 0x7f, "raw DEL in escaped output", out);
    }
  }
  return 0;
}
