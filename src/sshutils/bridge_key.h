// The bridge's host key: the RSA key with which the ProxyCommand bridge
// serves SSH to the local ssh, made once per key size in the Data directory
// and read ever after, and recorded for each host name the local ssh knows
// the bridge by in "proxycommand_known_hosts" beside it. The SSH launch and
// the bridge call GetProxyCommandHostKey with the same name and so agree on
// the key without talking to each other. Safe from any thread and process:
// lock files order the creation of the key and the known_hosts updates.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/signer.h"

namespace sshutils {

inline constexpr char kProxyCommandKnownHosts[] = "proxycommand_known_hosts";
inline constexpr char kProxyCommandHostKeyPrefix[] = "proxycommand_host_key_";
inline constexpr char kProxyCommandHostKeySizeEnv[] = "VDK_PROXY_CMD_HOST_KEY_SIZE";
inline constexpr int kDefaultProxyCommandHostKeySize = 4096;
// A key file larger than this is not a key we wrote.
inline constexpr size_t kMaxHostKeyFile = 1 << 20;

// The signer of the bridge's host key for the current key size (from
// VDK_PROXY_CMD_HOST_KEY_SIZE: "2048", "3072" or "4096", else 4096), made
// when missing, after recording its public key for host in
// "proxycommand_known_hosts" of the Data directory of the process-wide
// directories. Fails with what failed (each logged); a key file that does not
// parse keeps failing, naming the file, and is never replaced. The waits
// on the key's and the known_hosts file's locks end with c, failing with
// c.Err(): a bridge whose ssh has gone does not wait on for another run.
errors::Result<std::shared_ptr<ssh::Signer>> GetProxyCommandHostKey(const ctx::Context& c,
                                                                    const std::string& host);

// The same with every place given: the known_hosts file, the key file and
// the key size in bits used when the key is made.
errors::Result<std::shared_ptr<ssh::Signer>> GetHostKeyWithPathAndKeySize(
    const ctx::Context& c, const std::string& host, const std::string& known_hosts_path,
    const std::string& key_path, int bits);

namespace detail {
// The key file's path in dir and the key size, from the environment.
std::pair<std::string, int> getProxyCommandKeyPathAndKeySize(const std::string& dir);
}  // namespace detail

}  // namespace sshutils
