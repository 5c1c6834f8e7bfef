// ZipEntries: a zip archive read back by an independent reader (Python's
// zipfile, run by /usr/bin/python3), for tests of code that writes
// archives. Every entry's CRC is checked. Used from the test's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vdktest {

struct ZipEntry {
  std::string name;
  std::string content;
  int compress_type = 0;  // 0 stored, 8 deflated
  unsigned mode = 0;      // the Unix mode (type and permission bits)
};

// The entries of the archive at path in their order. An archive that does
// not read, or an entry failing its CRC, records a test failure and gives
// what was read (nothing).
std::vector<ZipEntry> ZipEntries(const std::string& path);

// The entries' names in order.
std::vector<std::string> ZipNames(const std::vector<ZipEntry>& entries);

// The entry called name, or null.
const ZipEntry* FindZipEntry(const std::vector<ZipEntry>& entries, std::string_view name);

}  // namespace vdktest
