// Session recordings from outside: the signed-block parser on the raw
// input, then the whole reader (header, length prefixes, blocks, frames,
// the end-of-transmission rules) over the input as a file, with both
// verifiers. Nothing may crash, hang or allocate beyond the block cap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/gwd/reader.h"
#include "signedblock/signedblock.h"

namespace {

void ReadAll(std::string_view bytes, bool insecure) {
  int fd = ::memfd_create("recording", MFD_CLOEXEC);
  if (fd < 0) return;
  gateway::gwd::LogInput input(fd, true);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
  ::lseek(fd, 0, SEEK_SET);
  auto version = gateway::gwd::checkHeader(input);
  if (!version) return;
  // No key id has keys: the verifier still runs its ordering checks first.
  gateway::gwd::SigningKeyFetcher none = [](const ctx::Context&, std::string_view) {
    return errors::Result<std::vector<jose::JSONWebKey>>(std::vector<jose::JSONWebKey>{});
  };
  (void)gateway::gwd::processHeaderlessSession(ctx::Background(), input, nullptr, insecure,
                                               *version, none);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto p = signedblock::Parse(bytes)) {
    (void)p->Verify(std::string(32, 'k'));
  }
  ReadAll(bytes, true);
  ReadAll(bytes, false);
  return 0;
}
