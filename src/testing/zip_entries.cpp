#include "testing/zip_entries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/run_tool.h"
#include "text/hex.h"

namespace vdktest {

std::vector<ZipEntry> ZipEntries(const std::string& path) {
  static constexpr std::string_view kScript = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad entry " + bad)
    out = [{"name": i.filename, "data": z.read(i).hex(), "type": i.compress_type,
            "mode": i.external_attr >> 16} for i in z.infolist()]
print(json.dumps(out))
)";
  const std::string got = RunTool({"/usr/bin/python3", "-c", std::string(kScript), path});
  std::vector<ZipEntry> out;
  if (got.empty()) return out;
  for (const auto& e : nlohmann::json::parse(got)) {
    ZipEntry x;
    x.name = e["name"];
    auto bytes = text::HexDecode(e["data"].get<std::string>());
    EXPECT_TRUE(bytes.has_value()) << x.name;
    if (bytes) x.content = std::move(*bytes);
    x.compress_type = e["type"];
    x.mode = e["mode"];
    out.push_back(std::move(x));
  }
  return out;
}

std::vector<std::string> ZipNames(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const ZipEntry& e : entries) out.push_back(e.name);
  return out;
}

const ZipEntry* FindZipEntry(const std::vector<ZipEntry>& entries, std::string_view name) {
  for (const ZipEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace vdktest
