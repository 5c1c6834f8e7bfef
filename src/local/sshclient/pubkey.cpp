// The default public-key source and its permission test.
#include <sys/stat.h>

#include "local/sshclient/port_forward.h"
#include "safefile/readfile.h"

namespace local::sshclient {

namespace detail {

bool checkPermissions(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

}  // namespace detail

errors::Result<std::vector<std::shared_ptr<ssh::Signer>>> DefaultPubkeyAuthCallback(
    std::string_view, std::string_view, const std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<ssh::Signer>> signers;
  for (const auto& path : paths) {
    // A key others may read is not used, as ssh refuses it too.
    if (!detail::checkPermissions(path)) continue;
    auto text = safefile::ReadFile(path, kMaxKeyFile);
    if (!text) continue;
    // Passphrase-protected keys fail here and are skipped.
    auto signer = ssh::ParsePrivateKey(*text);
    if (!signer) continue;
    signers.push_back(std::move(*signer));
  }
  return signers;
}

}  // namespace local::sshclient
