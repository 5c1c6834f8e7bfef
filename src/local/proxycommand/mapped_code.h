// The bridge's resident size: the program and its libraries are mapped from
// their files, and the kernel maps a file's pages in around each one first
// used (64 KiB at a time), so each phase of the bridge (start-up, the service
// call through libcurl's tree of libraries, the SSH handshakes) leaves
// megabytes of code resident that the relay never runs again.
#pragma once

namespace local::proxycommand {

// Takes this process's unmodified mappings of files (code and read-only
// data of the program and its libraries) out of its resident set. The pages
// stay in the page cache; those used again map back in on their first use.
// Mappings that hold pages of their own (relocated read-only data, written
// private pages) are left alone.
void ReleaseMappedCode();

}  // namespace local::proxycommand
