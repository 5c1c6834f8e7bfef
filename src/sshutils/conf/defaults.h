// Merging of Host blocks, the client's defaults and the program's own
// per-block options. The per-host evaluation merges every block that applies
// to a destination with UpdateConfig (earlier blocks win); the SSH client and
// launcher fill the gaps of an evaluated block with PopulateDefaults. A block
// is merged, filled and given options by one thread at a time. Nothing here
// fails.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sshutils/conf/host.h"

namespace sshutils::conf {

// Environment variable that, when it holds any non-empty text, adds the SHA-1
// key exchange and MAC to the defaults. Read anew at every call.
inline constexpr char kAllowInsecureSHA1Env[] = "VDK_ALLOW_INSECURE_SHA1_SSH";

// The default CanonicalizeMaxDots: names with more dots are taken as
// already qualified.
inline constexpr int kDefaultCanonicalizeMaxDots = 1;

// Merges other into block: a setting block holds stays (also "no", 0 or an
// empty list), an absent one takes a copy of other's. SendEnv, IdentityFile
// and CertificateFile gather other's entries that block lacks (exact text);
// LocalForward and RemoteForward gather other's rules that are not the very
// same record. Unknown options fill keywords that are missing or empty;
// custom options fill namespaces that hold nothing, sharing other's object.
// The Host and Match words are never merged. Merging the same other twice
// changes nothing the second time.
void UpdateConfig(Host& block, const Host& other);

// Fills every absent setting of block with the client's defaults (port 22,
// the local user, the default algorithms and files, ...) and returns block.
Host& PopulateDefaults(Host& block);

// Stores value under the namespace, replacing what was there. The block holds
// the object itself: GetCustomOpts gives back the same pointer, and merged
// blocks share it.
void SetCustomOpts(Host& block, std::string ns, std::shared_ptr<std::any> value);
// The object stored under the namespace, or null when none (nothing is left
// behind by the look-up).
std::shared_ptr<std::any> GetCustomOpts(const Host& block, std::string_view ns);

// Whether kAllowInsecureSHA1Env holds a non-empty value now.
bool allowInsecureSHA1SSH();
// The default HostKeyAlgorithms list a filled block holds.
std::vector<std::string> hostKeyAlgorithms();
// The default ciphers.
std::vector<std::string> ciphers();
// The default key exchanges; the SHA-1 one last when allowed.
std::vector<std::string> kexAlgorithms();
// The default MACs; the SHA-1 one last when allowed.
std::vector<std::string> macs();

}  // namespace sshutils::conf
