// The local SSH server's public host keys, found through its configuration.
#include "local/device/device.h"
#include "local/device/internal.h"
#include "logfields/logfields.h"
#include "safefile/readfile.h"
#include "slog/slog.h"
#include "ssh/keys.h"
#include "sshutils/conf/strings.h"

namespace local::device {
namespace {

// Generous bounds for text files that hold a few hundred bytes.
constexpr size_t kMaxSSHDConfigBytes = 4 << 20;
constexpr size_t kMaxPublicKeyFileBytes = 1 << 20;

// sshd's own defaults when its configuration names no host key.
const std::vector<std::string>& DefaultHostKeyFiles() {
  static const std::vector<std::string> paths = {
      "/etc/ssh/ssh_host_key", "/etc/ssh/ssh_host_rsa_key", "/etc/ssh/ssh_host_dsa_key",
      "/etc/ssh/ssh_host_ed25519_key", "/etc/ssh/ssh_host_ecdsa_key"};
  return paths;
}

}  // namespace

errors::Result<std::vector<std::string>> HostKeyFiles(const std::string& path) {
  auto text = safefile::ReadFile(path, kMaxSSHDConfigBytes);
  if (!text) return errors::Fail(text.error());
  std::vector<std::string> out;
  bool seen = false;
  std::string_view rest = *text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = sshutils::conf::TrimSpace(rest.substr(0, nl));
    if (!line.starts_with('#')) {
      line = line.substr(0, line.find('#'));
      auto words = sshutils::conf::Fields(line);
      if (words.size() >= 2 && sshutils::conf::ToLower(words[0]) == "hostkey") {
        out.emplace_back(words[1]);
        seen = true;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!seen) return DefaultHostKeyFiles();
  return out;
}

errors::Result<std::vector<std::string>> readHostKeys(const std::string& path) {
  auto files = HostKeyFiles(path);
  if (!files) return errors::Fail(files.error());
  std::vector<std::string> keys;
  for (const auto& f : *files) {
    auto text = safefile::ReadFile(f + ".pub", kMaxPublicKeyFileBytes);
    if (!text) continue;
    auto key = ssh::ParseAuthorizedKey(*text);
    if (!key) continue;
    keys.push_back(key->Key.AuthorizedKey() + "\n");
  }
  return keys;
}

void BaseDevice::gatherHostKeys() {
  std::string path = platform_.Tools.SSHDConfig;
  if (options_.AgentConfig) {
    if (auto configured = options_.AgentConfig->GetString("SSHDConfigFile"); !configured.empty()) {
      path = std::move(configured);
    }
  }
  auto keys = readHostKeys(path);
  if (!keys) {
    slog::Default().Debug("Failed to read sshd_config", logfields::Error(keys.error()));
    return;
  }
  jsonw::Value list = jsonw::Value::MakeArray();
  for (auto& k : *keys) list.Append(std::move(k));
  Configuration[std::string(detail::kKeySSHDHostKeys)] = std::move(list);
}

}  // namespace local::device
